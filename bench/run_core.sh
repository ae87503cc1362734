#!/usr/bin/env bash
# Builds the benchmarks and prints the table of the core's dense algebra
# beside the same work called straight on OpenBLAS / LAPACKE (one thread).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-bench}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DNYX_BUILD_BENCH=ON -DNYX_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j"${JOBS:-6}" --target bench_core >/dev/null
out=$(mktemp)
trap 'rm -f "$out"' EXIT
OPENBLAS_NUM_THREADS=1 "$BUILD_DIR/bench/bench_core" --benchmark_format=json "$@" >"$out"
python3 - "$out" <<'PY'
import json, sys
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
pairs = [("nyxCalcMM", "openblas_gemm3m"), ("nyxCalcMI", "lapacke_inverse"),
         ("nyxCalcSV", "lapacke_gesv"), ("nyxCalcCSVD", "lapacke_gesvd")]
labels = {"/0": "normal matrix 800x800x9801", "/1": "unaliasing 11881x256x800", "": "V=800"}
print(f"{'routine':<12} {'case':<28} {'type':<8} {'ours ms':>9} {'direct ms':>10} {'ours GF/s':>10} {'direct GF/s':>12} {'ratio':>6}")
for ours, direct in pairs:
    for name, b in runs.items():
        if not name.startswith(f"BM_{ours}<"):
            continue
        t = name[len(f"BM_{ours}<"):name.index(">")]
        suffix = name[name.index(">") + 1:].split("/iterations")[0]
        d = runs.get(f"BM_{direct}<{t}>{suffix}" + name[name.index(">") + 1 + len(suffix):])
        if d is None:
            continue
        label = labels.get(suffix, suffix) if ours == "nyxCalcMM" else "V=800"
        ratio = b["real_time"] / d["real_time"]
        print(f"{ours:<12} {label:<28} {t:<8} {b['real_time']:>9.1f} {d['real_time']:>10.1f} "
              f"{b['GFLOPs']/1e9:>10.2f} {d['GFLOPs']/1e9:>12.2f} {ratio:>6.3f}")
PY
