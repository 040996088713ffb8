#!/usr/bin/env bash
# Builds and runs the whole test suite: the normal build, then the build with
# AddressSanitizer and UndefinedBehaviorSanitizer, the build with
# ThreadSanitizer, then each fuzz target briefly.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)

for preset in default asan tsan; do
  echo "=== $preset build"
  cmake --preset "$preset" -DLOCAL_WERROR=ON
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset tests"
  ctest --preset "$preset" -j "$jobs"
done

echo "=== fuzz targets"
cmake --preset fuzz -DLOCAL_WERROR=ON
cmake --build --preset fuzz -j "$jobs"
bash scripts/run-fuzz.sh build/fuzz/fuzz "${FUZZ_SECONDS:-20}"
