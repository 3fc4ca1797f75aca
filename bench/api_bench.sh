#!/usr/bin/env bash
# Side by side on loopback, in one run:
#  1. obtain_status under wrk -t2 -c64 -d10s --latency: agent vs nginx answering the
#     same JSON body with `return 200`;
#  2. broadcast fan-out to 1,000 WebSocket consoles (p99 from handlerStatus to the
#     last console);
#  3. idle agent: resident memory and CPU time over 20 s between scan passes.
# Usage: bench/api_bench.sh [build-dir]   (a Release build with -DBUILD_BENCH=ON)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build-bench}
if [ ! -x "$BUILD/agent" ] || [ ! -x "$BUILD/bench/api_fanout_bench" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCH=ON -DBUILD_TESTS=OFF >/dev/null
  cmake --build "$BUILD" -j2 --target agent api_fanout_bench >/dev/null
fi
WORK=$(mktemp -d)
trap 'kill $AGENT_PID $NGINX_PID 2>/dev/null || true; rm -rf "$WORK"' EXIT
mkdir -p "$WORK/inst/conf" "$WORK/nginx/logs"
printf 'localVersion: 1.0.0\nagentVersion: 1.0.0\n' > "$WORK/inst/conf/property.yml"
(cd "$WORK/inst" && exec "$BUILD/agent" >/dev/null 2>&1) &
AGENT_PID=$!
BODY='{"resCode":10000,"resMsg":"success","success":true,"data":{"appStatus":"serving"}}'
NPORT=19981
cat > "$WORK/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$NPORT;
    location = /tpupgrade/obtain_status { default_type application/json; return 200 '$BODY'; }
  }
}
CONF
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -g 'daemon off;' &
NGINX_PID=$!
for _ in $(seq 50); do curl -sf localhost:9900/tpupgrade/obtain_status >/dev/null && curl -sf localhost:$NPORT/tpupgrade/obtain_status >/dev/null && break; sleep 0.2; done

run_wrk() { wrk -t2 -c64 -d10s --latency "$1" | awk '/Requests\/sec/{r=$2} / 99%/{p=$2} END{print r, p}'; }
read -r A_RPS A_P99 < <(run_wrk http://127.0.0.1:9900/tpupgrade/obtain_status)
read -r N_RPS N_P99 < <(run_wrk http://127.0.0.1:$NPORT/tpupgrade/obtain_status)
echo "obtain_status agent: ${A_RPS} req/s p99 ${A_P99}; nginx: ${N_RPS} req/s p99 ${N_P99}"
awk -v a="$A_RPS" -v n="$N_RPS" 'BEGIN{printf "throughput ratio agent/nginx: %.2f (goal >= 0.80)\n", a/n}'

"$BUILD/bench/api_fanout_bench" 1000 200

# Idle: resident memory and CPU ticks over 20 s.
sleep 2
t0=$(awk '{print $14+$15}' /proc/$AGENT_PID/stat)
sleep 20
t1=$(awk '{print $14+$15}' /proc/$AGENT_PID/stat)
rss=$(awk '/VmRSS/{print $2}' /proc/$AGENT_PID/status)
echo "idle agent: VmRSS ${rss} kB (goal < 10240), CPU ticks over 20 s: $((t1 - t0))"
