#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the whole test suite; then builds the
# utility and codec libraries with ThreadSanitizer and runs their tests.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
build=${KORVID_TEST_BUILD_DIR:-build-test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVID_SANITIZE=ON -DKORVID_WERROR=ON -DKORVID_BENCH=ON
cmake --build "$build" -j"$(nproc)"
(cd "$build" && ctest --output-on-failure -j"$(nproc)")

tsan=${KORVID_TSAN_BUILD_DIR:-build-tsan}
cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVID_TSAN=ON -DKORVID_WERROR=ON
cmake --build "$tsan" -j"$(nproc)"
(cd "$tsan" && ctest --output-on-failure -j"$(nproc)")
