#!/usr/bin/env bash
# Downloading a 1 GB packet from nginx on loopback: the agent's download against
# curl -o of the same file, side by side in one run, with peak memory.
#
#   bench/release_download.sh [build-dir]   (build with -DBUILD_BENCH=ON first)
set -euo pipefail
BUILD=${1:-build-bench}
BIN=$(realpath "$BUILD/bench/release_download_bench")
DIR=${BENCH_DIR:-/tmp/release-bench}
mkdir -p "$DIR/www" "$DIR/nginx/logs" "$DIR/dl"
cd "$DIR"
[ -f www/packet.tar.gz ] || head -c 1024M /dev/urandom > www/packet.tar.gz

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > nginx/nginx.conf <<CONF
daemon off; master_process off; worker_processes 1;
pid $DIR/nginx/nginx.pid; error_log $DIR/nginx/logs/error.log;
events { worker_connections 64; }
http {
  access_log off; sendfile on;
  client_body_temp_path $DIR/nginx/body; proxy_temp_path $DIR/nginx/proxy;
  fastcgi_temp_path $DIR/nginx/fcgi; uwsgi_temp_path $DIR/nginx/uwsgi; scgi_temp_path $DIR/nginx/scgi;
  server { listen 127.0.0.1:$PORT; root $DIR/www; }
}
CONF
/usr/sbin/nginx -p "$DIR/nginx" -c "$DIR/nginx/nginx.conf" &
NGINX=$!
trap 'kill $NGINX 2>/dev/null; wait $NGINX 2>/dev/null || true' EXIT
for _ in $(seq 50); do curl -sf -o /dev/null -I "http://127.0.0.1:$PORT/packet.tar.gz" && break; sleep 0.1; done

URL="http://127.0.0.1:$PORT/packet.tar.gz"
hyperfine --warmup 1 --runs 5 \
  --prepare "rm -f $DIR/dl/*" \
  -n "curl -o" "curl -s -o $DIR/dl/packet.tar.gz $URL" \
  -n "agent Download" "$BIN --download $URL $DIR/dl" \
  --export-markdown "$DIR/download.md"
/usr/bin/time -f "curl -o: peak RSS %M KiB" curl -s -o "$DIR/dl/packet.tar.gz" "$URL"
rm -f "$DIR"/dl/*
/usr/bin/time -f "agent Download: peak RSS %M KiB" "$BIN" --download "$URL" "$DIR/dl"
cmp "$DIR/dl/packet.tar.gz" "$DIR/www/packet.tar.gz" && echo "download identical"
rm -f "$DIR"/dl/*
