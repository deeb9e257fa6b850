#!/usr/bin/env bash
# Deployment checks run by ctest: deploy_test.sh MODE BUILD_DIR SOURCE_DIR
#   install  installs into a temporary prefix, serves a file from it and
#            stops it with SIGHUP (the release line must reach the log)
#   unit     the sample systemd unit names paths and options that exist
#   nginx    the sample nginx server block proxies a download over TLS
# Exits 77 (skipped) when a tool the mode needs is missing.
set -euo pipefail
mode=$1 build=$2 src=$3
tmp=$(mktemp -d /tmp/zelsv-deploy-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
need() { command -v "$1" >/dev/null || { echo "SKIP: no $1"; exit 77; }; }

prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
export ZELSV_REGISTRY=$tmp/registry ZELSV_DATA=$tmp/data
unset ZELSV_SETTINGS_DIR ZELSV_UPLOAD_USER ZELSV_UPLOAD_PASS
mkdir -p "$ZELSV_DATA"
head -c 300000 /dev/urandom >"$ZELSV_DATA/area.dat"

# Starts the installed server on a free port, with serve_args and behind
# the command given (if any); sets serve_pid and port.
serve_args=()
start_serve() {
  local out=$tmp/serve.out
  "$@" "$prefix/bin/zelsv" serve --listen 127.0.0.1:0 "${serve_args[@]}" >"$out" 2>"$tmp/serve.err" &
  serve_pid=$!
  pids+=("$serve_pid")
  # The start line comes once the server listens; a start that fails ends
  # the process, which ends the wait too.
  while ! grep -q '^zelsv serve: listening on' "$out"; do
    kill -0 "$serve_pid" 2>/dev/null || fail "serve did not start: $(cat "$tmp/serve.err")"
    sleep 0.1
  done
  port=$(sed -n 's|^zelsv serve: listening on http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$out")
}

case $mode in
install)
  need curl
  for f in bin/zelsv lib/zelsv/ZelSv2.so lib/zelsv/libzelsv_platform.so lib/zelsv/zelsv-cmd \
    share/zelsv/pages/download.lua; do
    [ -e "$prefix/$f" ] || fail "$f is not installed"
  done
  "$prefix/bin/zelsv" --version | grep -q '^zelsv [0-9]' || fail "--version"
  # Nothing registered: serve refuses to start and says what to run.
  if "$prefix/bin/zelsv" serve --listen 127.0.0.1:0 >/dev/null 2>"$tmp/err"; then fail "serve started unregistered"; fi
  grep -q 'zelsv register' "$tmp/err" || fail "no hint to register: $(cat "$tmp/err")"
  "$prefix/bin/zelsv" register "$prefix/lib/zelsv/ZelSv2.so"
  start_serve
  grep -Eq "^zelsv serve: listening on http://127\.0\.0\.1:$port/ data $ZELSV_DATA connections [0-9]+ workers [0-9]+ pages $prefix/share/zelsv/pages\$" \
    "$tmp/serve.out" || fail "start line: $(cat "$tmp/serve.out")"
  curl -fsS -o "$tmp/got" "http://127.0.0.1:$port/download?path=area.dat&mode=0"
  cmp "$ZELSV_DATA/area.dat" "$tmp/got" || fail "the file came back different"
  kill -HUP "$serve_pid"
  status=0
  wait "$serve_pid" || status=$?
  [ "$status" -eq 0 ] || fail "SIGHUP ended serve with $status"
  grep -aq 'Released' "$prefix"/lib/zelsv/ZelSv2-*.log || fail "no release line in the log"
  # More connections than the descriptor limit leaves: lowered, and said.
  if command -v prlimit >/dev/null; then
    serve_args=(--connections 5000 --workers 2)
    start_serve prlimit --nofile=1024:1024
    grep -q ' connections 896 workers 2 ' "$tmp/serve.out" || fail "connections in force: $(cat "$tmp/serve.out")"
    grep -q '5000 connections do not fit the descriptor limit of 1024: 896 in force' "$tmp/serve.err" ||
      fail "no word of the lowered connections: $(cat "$tmp/serve.err")"
    kill -TERM "$serve_pid"
    wait "$serve_pid" || fail "SIGTERM ended serve with $?"
  fi
  ;;
unit)
  need systemd-analyze
  # The unit as it would be for this prefix.
  sed "s|/usr/local|$prefix|g" "$src/examples/deploy/zelsv.service" >"$tmp/zelsv.service"
  # Exits nonzero for a command that is not there; warns of unknown keys.
  out=$(systemd-analyze verify --man=no "$tmp/zelsv.service" 2>&1) || fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify: $out"
  ;;
nginx)
  need nginx
  need openssl
  need curl
  "$prefix/bin/zelsv" register "$prefix/lib/zelsv/ZelSv2.so"
  start_serve
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost \
    -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
  for try in 1 2 3 4 5 6 7 8; do
    nport=$((20000 + RANDOM % 40000))
    sed -e "s|listen 443 ssl;|listen 127.0.0.1:$nport ssl;|" -e '/listen \[::\]:443/d' \
      -e "s|/etc/ssl/certs/maps.example.org.pem|$tmp/cert.pem|" \
      -e "s|/etc/ssl/private/maps.example.org.key|$tmp/key.pem|" \
      -e "s|127.0.0.1:8080|127.0.0.1:$port|" "$src/examples/deploy/nginx-zelsv.conf" >"$tmp/site.conf"
    mkdir -p "$tmp/nginx"
    cat >"$tmp/nginx.conf" <<CONF
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events {}
http {
    access_log off;
    client_body_temp_path $tmp/nginx/body;
    proxy_temp_path $tmp/nginx/proxy;
    fastcgi_temp_path $tmp/nginx/fastcgi;
    uwsgi_temp_path $tmp/nginx/uwsgi;
    scgi_temp_path $tmp/nginx/scgi;
    include $tmp/site.conf;
}
CONF
    nginx -t -q -p "$tmp/nginx" -c "$tmp/nginx.conf" 2>"$tmp/nginx-t.err" || fail "nginx -t: $(cat "$tmp/nginx-t.err")"
    nginx -p "$tmp/nginx" -c "$tmp/nginx.conf" 2>"$tmp/nginx.err" &
    nginx_pid=$!
    pids+=("$nginx_pid")
    # Up when the TLS port answers; gone when the port was taken.
    up=0
    for _ in $(seq 300); do
      kill -0 "$nginx_pid" 2>/dev/null || break
      if curl -ks -o /dev/null "https://127.0.0.1:$nport/"; then up=1; break; fi
      sleep 0.1
    done
    [ "$up" -eq 1 ] && break
  done
  [ "$up" -eq 1 ] || fail "nginx did not start: $(cat "$tmp/nginx.err" "$tmp/nginx/error.log" 2>/dev/null)"
  curl -fksS -o "$tmp/got" "https://127.0.0.1:$nport/download?path=area.dat&mode=0"
  cmp "$ZELSV_DATA/area.dat" "$tmp/got" || fail "the file came back different through nginx"
  # The pages' own status lines pass through.
  code=$(curl -ks -o /dev/null -w '%{http_code}' "https://127.0.0.1:$nport/download?path=none.dat&mode=0")
  [ "$code" = 903 ] || fail "a missing file answered $code through nginx"
  ;;
*) fail "unknown mode $mode" ;;
esac
echo "ok: $mode"
