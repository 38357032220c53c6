#!/usr/bin/env bash
# Installs what is missing, builds the library and either runs the demonstration
# (default) or builds with the sanitizers and runs every test (--test).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-demo}
packages=(cmake ninja-build g++ libgtest-dev nlohmann-json3-dev ccache)
# The sanitizer build compiles with clang: about half the compile time of g++.
if [ "$mode" = "--test" ]; then
  packages+=(clang libclang-rt-dev lld)
fi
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
  # Line tables are all the sanitizer reports need, at a third less compile time than -g.
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZUN_SANITIZE=ON \
    -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only
  cmake --build "$build" -j "$(nproc)"
  cd "$build"
  # Each entry is one test executable (or one shard of it); --gtest_brief keeps
  # the log to the failing cases, which --output-on-failure shows in full.
  ctest --output-on-failure -j "$(nproc)"
else
  build=build
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZUN_BUILD_TESTS=OFF
  cmake --build "$build" -j "$(nproc)"
  "$build/zun_demo"
  # The C host demonstration writes its graph file into the build folder.
  (cd "$build" && ./brem_demo)
fi
