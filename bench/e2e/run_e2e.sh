#!/usr/bin/env bash
# Builds the server and the end-to-end bench and prints the throughput table
# for P = 1, 2, 4, 8 CPU calculation threads (or the P given as arguments).
# Options before the P values go to the bench (--reps R, --workers W, --ahead A, --small).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build-bench}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DNYX_BUILD_BENCH=ON -DNYX_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j"${JOBS:-6}" --target bench_e2e nyxQuarnel >/dev/null
# One BLAS thread per calculation thread: the server's parallelism is its pool.
export OPENBLAS_NUM_THREADS=1
exec "$BUILD_DIR/bench/e2e/bench_e2e" "$@"
