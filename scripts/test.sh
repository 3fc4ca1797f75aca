#!/usr/bin/env bash
# Installs what is missing, builds (with ASan+UBSan), and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
BUILD_DIR=build-test SANITIZE=address BUILD_TYPE=Debug bash scripts/build.sh
# Engine tests need a Docker daemon: start one when none answers.
bash scripts/dockerd.sh
cd build-test
ctest --output-on-failure -j2 --timeout 900 "$@"
