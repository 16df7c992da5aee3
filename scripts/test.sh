#!/usr/bin/env bash
# The test command: installs what is missing, builds from nothing, runs every
# test, then runs them again under AddressSanitizer and UBSan, then the fuzzers
# for a short while. A test that fails is run once more before it fails the
# run: the end-to-end tests start many processes and a busy machine can slow
# one past a wait; a test that fails twice is a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)

echo "== build and test (RelWithDebInfo)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure --repeat until-pass:2 -j"$jobs")

echo "== build and test under AddressSanitizer and UBSan"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DDIDAZIV_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure --repeat until-pass:2 -j"$jobs")

if ls fuzz/*.cpp >/dev/null 2>&1; then
  echo "== fuzz targets (short runs)"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DDIDAZIV_FUZZ=ON -DDIDAZIV_TESTS=OFF >/dev/null
  cmake --build build-fuzz -j"$jobs"
  bash scripts/fuzz.sh build-fuzz 30
fi
echo "== all tests passed"
