#!/usr/bin/env bash
# Builds the connection bench and prints its figures for each server binary
# given (default: this tree's own build). Options before the binaries go to
# the bench (--only NAME).
#   bench/connections/run_connections.sh [--only NAME] [SERVER_BINARY...]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build-bench}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DNYX_BUILD_BENCH=ON -DNYX_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j"${JOBS:-6}" --target bench_connections nyxQuarnel >/dev/null
opts=()
while [[ $# -gt 0 && $1 == --* ]]; do opts+=("$1" "$2"); shift 2; done
bins=("$@")
[[ ${#bins[@]} -eq 0 ]] && bins=("$BUILD_DIR/src/service/nyxQuarnel")
export OPENBLAS_NUM_THREADS=1
for b in "${bins[@]}"; do "$BUILD_DIR/bench/connections/bench_connections" "${opts[@]}" "$b"; done
