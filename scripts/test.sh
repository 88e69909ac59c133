#!/usr/bin/env bash
# Installs what is needed, builds and runs every test.
#   scripts/test.sh              normal build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."

# The tests sign with the development key: the build must trust it and build
# the tests, whatever an earlier configuration of the same directory said (a
# release key without tests, for one).
test_build=(-DTAVIK_PUBLIC_KEY="$(pwd)/tools/dev-key.public" -DTAVIK_TESTS=ON)
build=build
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIK_SANITIZE=OFF "${test_build[@]}")
if [ "${1:-}" = "--sanitize" ]; then
  build=build-asan
  flags=(-DCMAKE_BUILD_TYPE=Debug -DTAVIK_SANITIZE=ON "${test_build[@]}")
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
fi

scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja "${flags[@]}"
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 600
