#!/usr/bin/env bash
# Installs what is missing, builds, lays out an installation folder and runs agent there.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
INSTALL_DIR=${INSTALL_DIR:-$PWD/install}
mkdir -p "$INSTALL_DIR/conf"
cp build/agent "$INSTALL_DIR/agent"
[ -f build/assist ] && cp build/assist "$INSTALL_DIR/assist"
for f in conf/*; do [ -e "$INSTALL_DIR/$f" ] || cp "$f" "$INSTALL_DIR/$f"; done
cd "$INSTALL_DIR"
exec ./agent
