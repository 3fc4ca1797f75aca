#!/usr/bin/env bash
# Unpacking a release packet: the agent's decompress against GNU tar and bsdtar on the
# same packet into the same disk, side by side in one run; then checkValidate of a
# 1 GB packet whose version.json comes first.
#
#   bench/release_unpack.sh [build-dir]     (build with -DBUILD_BENCH=ON first)
#
# Work files go to $BENCH_DIR (default /tmp/release-bench); kept between runs.
set -euo pipefail
BUILD=${1:-build-bench}
BIN=$(realpath "$BUILD/bench/release_packet_bench")
DIR=${BENCH_DIR:-/tmp/release-bench}
mkdir -p "$DIR"
cd "$DIR"
GZ="gzip -6"
command -v pigz >/dev/null && GZ="pigz -6"

# About 530 MB in 16,000 files: large compressible files, many small files, some
# random data. Gives a packet of about 230 MB.
if [ ! -f packet.tar.gz ]; then
  rm -rf tree && mkdir -p tree
  python3 - <<'PY'
import os, random
random.seed(7)
root = "tree"
words = ("upgrade module container release version script backup restore agent web "
         "database directory docker compose image layer volume network config").split()
def text(n):
    out, size = [], 0
    while size < n:
        line = f"{random.randint(0, 10**6)} {' '.join(random.choices(words, k=12))} id={random.getrandbits(32):08x}\n"
        out.append(line); size += len(line)
    return "".join(out)[:n].encode()
with open(os.path.join(root, "version.json"), "w") as f:
    f.write('{"latestVersion":"9.9.9","downloadUrl":"","agentVersion":"1.0.0"}')
os.makedirs(f"{root}/update", exist_ok=True)
block = text(1 << 20)
for i in range(30):                      # 300 MB of large compressible files
    with open(f"{root}/update/module{i}.tar", "wb") as f:
        for j in range(10):
            f.write(block[j:] + block[:j])
os.makedirs(f"{root}/images", exist_ok=True)
for i in range(10):                      # 170 MB of random data
    with open(f"{root}/images/layer{i}.bin", "wb") as f:
        f.write(os.urandom(17 << 20))
for i in range(15960):                   # 64 MB in small files
    d = f"{root}/add/{i // 400}/static/{i % 20}"
    os.makedirs(d, exist_ok=True)
    with open(f"{d}/file{i}.js", "wb") as f:
        f.write(text(random.randint(1000, 7000)))
PY
  (cd tree && tar -cf - version.json update images add) | $GZ > packet.tar.gz
  rm -rf tree
fi
echo "packet: $(du -m packet.tar.gz | cut -f1) MB compressed, $(gzip -l packet.tar.gz | awk 'NR==2{print int($2/1048576)}') MB unpacked (gzip -l wraps above 4 GB)"

hyperfine --warmup 1 --runs 5 \
  --prepare "rm -rf $DIR/out && mkdir -p $DIR/out && sync" \
  -n "GNU tar -xzf" "tar -xzf $DIR/packet.tar.gz -C $DIR/out" \
  -n "bsdtar -xzf" "bsdtar -xzf $DIR/packet.tar.gz -C $DIR/out" \
  -n "agent decompress" "$BIN --unpack $DIR/packet.tar.gz $DIR/out" \
  --export-markdown "$DIR/unpack.md"
rm -rf "$DIR/out"
/usr/bin/time -f "agent decompress: peak RSS %M KiB, %e s" "$BIN" --unpack "$DIR/packet.tar.gz" "$DIR/out"
/usr/bin/time -f "GNU tar: peak RSS %M KiB (tar only; gzip runs beside it)" tar -xzf "$DIR/packet.tar.gz" -C "$DIR/out"
rm -rf "$DIR/out"

# 1 GB packet, version.json first.
if [ ! -f big.tar.gz ]; then
  mkdir -p big && echo '{"latestVersion":"9.9.9"}' > big/version.json
  head -c 1100M /dev/urandom > big/payload.bin
  GZ1="gzip -1"
  command -v pigz >/dev/null && GZ1="pigz -1"
  (cd big && tar -cf - version.json payload.bin) | $GZ1 > big.tar.gz
  rm -rf big
fi
echo "big packet: $(du -m big.tar.gz | cut -f1) MB"
# In-process (the goal is for the call), then the whole program for reference.
RELEASE_BENCH_PACKET="$DIR/big.tar.gz" "$BIN" --benchmark_filter=CheckValidate --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true
hyperfine --warmup 2 --runs 20 -N -n "release_packet_bench --check (whole process)" "$BIN --check $DIR/big.tar.gz"
