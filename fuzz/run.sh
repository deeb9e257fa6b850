#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, sanitizers, build dir build-fuzz) and
# runs each for a given time, starting from the small seed corpus checked in
# under fuzz/corpus/<target>. Not part of CI.
#
#   bash fuzz/run.sh [SECONDS] [TARGET...]     (default: 300 seconds, all targets)
#
# FUZZ_JOBS targets run at once (default 1). What a run learns stays in
# build-fuzz/corpus/<target>; inputs that fail land in build-fuzz/findings/
# <target>/ and the run's output in build-fuzz/findings/<target>.log. Extra
# libFuzzer flags can be given in FUZZ_FLAGS. A finding makes the script
# exit with 1.
set -uo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-300}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(names upload profile base64 letters fax http)
fi
jobs="${FUZZ_JOBS:-1}"
build="${FUZZ_BUILD_DIR:-build-fuzz}"

bash scripts/deps.sh fuzz || exit 1
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DZELSV_FUZZ=ON -DZELSV_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
cmake --build "$build" --target "${targets[@]/%/_fuzz}" || exit 1

run_one() {
  local t="$1"
  local corpus="$build/corpus/$t" findings="$build/findings/$t"
  mkdir -p "$corpus" "$findings"
  # The seeds join the working corpus; the checked-in folder stays as it is.
  cp -n fuzz/corpus/"$t"/* "$corpus"/ 2>/dev/null || true
  local start=$SECONDS
  local found_before
  found_before=$(ls "$findings" | wc -l)
  local own=""
  # The host's connection threads outlive the input that opened them (they
  # linger after the answer), so the check after each input would take
  # their buffers for leaks; leaks are looked for when the run ends.
  [ "$t" = http ] && own="-detect_leaks=0"
  "$build/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
      -artifact_prefix="$findings/" -print_final_stats=1 $own ${FUZZ_FLAGS:-} "$corpus" \
      >"$findings.log" 2>&1
  local status=$?
  local runs
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$findings.log" | tail -1 | awk '{print $2}')
  # In fork mode (FUZZ_FLAGS=-fork=N) only the progress lines count.
  [ -n "$runs" ] || runs=$(grep -o '^#[0-9]*:' "$findings.log" | tail -1 | tr -d '#:')
  # A fork-mode run that ignores crashes ends with 0 but keeps its findings.
  [ "$status" -eq 0 ] && [ "$(ls "$findings" | wc -l)" -gt "$found_before" ] && status=1
  if [ "$status" -eq 0 ]; then
    echo "$t: ran $((SECONDS - start)) s, ${runs:-?} inputs, nothing found"
  else
    echo "$t: ran $((SECONDS - start)) s, ${runs:-?} inputs, FOUND (exit $status): see $findings.log and $findings/"
  fi
  return "$status"
}

failed=0
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
