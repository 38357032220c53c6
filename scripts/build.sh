#!/usr/bin/env bash
# Installs what is missing, builds the library and either runs the demonstration
# (default) or builds with the sanitizers and runs every test (--test).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-demo}
packages=(cmake ninja-build g++ libgtest-dev nlohmann-json3-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update
  apt-get install -y "${missing[@]}"
fi

if [ "$mode" = "--test" ]; then
  build=build-test
  rm -rf "$build"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZUN_SANITIZE=ON
  cmake --build "$build" -j "$(nproc)"
  cd "$build"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --output-on-failure -j "$(nproc)"
else
  build=build
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZUN_BUILD_TESTS=OFF
  cmake --build "$build" -j "$(nproc)"
  "$build/zun_demo"
  # The C host demonstration writes its graph file into the build folder.
  (cd "$build" && ./brem_demo)
fi
