#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#  - the concurrency tests (status, logs, progress channel) under ThreadSanitizer;
#  - all tests (unit, integration, e2e) under AddressSanitizer + UBSan, through ctest.
# Extra arguments go to ctest (for example: -L unit).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

if [ "${SKIP_TSAN:-}" != 1 ]; then
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=thread >/dev/null
  cmake --build build-tsan -j"$(nproc)" --target unit_spine_test integration_progress_channel_test
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build-tsan/tests/unit_spine_test --gtest_brief=1
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build-tsan/tests/integration_progress_channel_test --gtest_brief=1
fi

BUILD_DIR=build-test SANITIZE=address BUILD_TYPE=Debug bash scripts/build.sh
# Engine tests need a Docker daemon: start one when none answers.
bash scripts/dockerd.sh
cd build-test
ctest --output-on-failure -j2 --timeout 1800 "$@"
