#!/usr/bin/env bash
# Container copies side by side with `docker cp`: runs bench/engine_cp_bench at two
# tree sizes, so the ratios and the flat resident memory can be read off together.
# Usage: bench/engine_cp.sh [build-dir]   (Release build with -DBUILD_BENCH=ON; needs a
# running Docker daemon: scripts/dockerd.sh)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build-bench}
if [ ! -x "$BUILD/bench/engine_cp_bench" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCH=ON -DBUILD_TESTS=OFF >/dev/null
  cmake --build "$BUILD" -j2 --target engine_cp_bench >/dev/null
fi
bash "$ROOT/scripts/dockerd.sh"
echo "== small tree (64 MB, 2000 files)"
ENGINE_BENCH_MB=64 ENGINE_BENCH_FILES=2000 "$BUILD/bench/engine_cp_bench"
echo "== full tree (${ENGINE_BENCH_MB:-530} MB, ${ENGINE_BENCH_FILES:-16000} files)"
"$BUILD/bench/engine_cp_bench"
