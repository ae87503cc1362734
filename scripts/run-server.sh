#!/usr/bin/env bash
# Installs what is missing, builds and starts the server in the foreground.
# Usage: scripts/run-server.sh [port] [server options...]   (port default 8080)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build} NYX_BUILD_TESTS=OFF scripts/build.sh -DNYX_BUILD_TESTS=OFF
PORT=${1:-8080}
shift || true
exec "${BUILD_DIR:-build}/src/service/nyxQuarnel" "$PORT" "$@"
