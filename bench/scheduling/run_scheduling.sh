#!/usr/bin/env bash
# Builds the scheduling bench and prints its figures for the server program
# given as the first argument (default: the one built here). Further
# arguments go to the bench (--serial, --cpu-sample S).
#   bench/scheduling/run_scheduling.sh [SERVER_BINARY] [options...]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build-bench}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DNYX_BUILD_BENCH=ON -DNYX_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j"${JOBS:-6}" --target bench_scheduling nyxQuarnel >/dev/null
binary="$BUILD_DIR/src/service/nyxQuarnel"
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  binary=$1
  shift
fi
exec "$BUILD_DIR/bench/scheduling/bench_scheduling" --binary "$(realpath "$binary")" "$@"
