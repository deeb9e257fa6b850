#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (only the missing ones).
set -euo pipefail
# libgmock-dev: no test uses GoogleMock, but the GTest package that CMake
# finds refers to its library and refuses to configure without it.
packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev liblua5.4-dev zlib1g-dev libcurl4-openssl-dev libboost-dev)
# curl: the README's examples and the install test fetch with it.
packages+=(curl)
# The runtimes of the sanitizer build (-DZELSV_SANITIZE=ON).
packages+=(libasan8 libubsan1)
# `deps.sh fuzz`: also clang and its libFuzzer runtime, for fuzz/run.sh.
if [ "${1:-}" = fuzz ]; then
  packages+=(clang libclang-rt-dev)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
