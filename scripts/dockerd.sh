#!/usr/bin/env bash
# Starts dockerd in the background when no daemon answers on /var/run/docker.sock.
set -uo pipefail
ping() { curl -sf --unix-socket /var/run/docker.sock http://localhost/_ping >/dev/null 2>&1; }
ping && exit 0
command -v dockerd >/dev/null || { echo "dockerd not installed" >&2; exit 1; }
nohup dockerd >/var/log/dockerd-tests.log 2>&1 &
for _ in $(seq 1 60); do ping && exit 0; sleep 1; done
echo "dockerd did not answer within 60 s; see /var/log/dockerd-tests.log" >&2
exit 1
