#!/usr/bin/env bash
# Builds bench_grappa and prints its ratio table (algorithm / bare algebra,
# minor page faults per call) as the median of R rounds. Other variants run
# in turn with this one in every round, so that all share the machine's load:
#   --also LABEL=BINARY[:FLAGS]   another bench_grappa (say, one built from an
#                                 older tree with this bench source), FLAGS
#                                 passed to it (e.g. --no-huge-pages)
#   --reps R                      rounds (default 5)
#   --filter REGEX                benchmarks to run (default: the single-
#                                 precision HCP-class unaliasing and inverse kernel)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-bench}
reps=5
filter='single/104x90x32ch_mb8/(inv/plain|algebra|algorithm|cold|x8)'
variants=("this=$BUILD_DIR/bench/bench_grappa:")
while [[ $# -gt 0 ]]; do
  case "$1" in
    --also) variants+=("$2"); shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --filter) filter=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DNYX_BUILD_BENCH=ON -DNYX_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j"${JOBS:-6}" --target bench_grappa >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
export OPENBLAS_NUM_THREADS=1
for ((r = 1; r <= reps; ++r)); do
  for v in "${variants[@]}"; do
    label=${v%%=*}
    spec=${v#*=}
    bin=${spec%%:*}
    flags=${spec#*:}
    [[ "$flags" == "$spec" ]] && flags=""
    # shellcheck disable=SC2086
    "$bin" $flags --benchmark_filter="$filter" --benchmark_out="$out/$label.$r.json" >/dev/null 2>&1
  done
  echo "round $r of $reps done, load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
done
python3 - "$out" "${variants[@]}" <<'PY'
import glob, json, statistics, sys
out, variants = sys.argv[1], [v.split("=", 1)[0] for v in sys.argv[2:]]
def key(name):
    return name.split("/iterations:")[0]
for label in variants:
    per = {}
    for f in sorted(glob.glob(f"{out}/{label}.*.json")):
        for b in json.load(open(f))["benchmarks"]:
            # Threaded runs report wall time per call of all threads together.
            per.setdefault(key(b["name"]), []).append((b["real_time"] * b.get("threads", 1) / 1e3, b.get("minflt", 0)))
    med = {k: (statistics.median(t for t, _ in v), statistics.median(f for _, f in v), len(v)) for k, v in per.items()}
    print(f"\n{label}: median of {max(n for *_, n in med.values()) if med else 0} rounds")
    print(f"{'case':<52} {'algorithm s':>12} {'algebra s':>10} {'ratio':>6} {'minflt':>8}")
    for k in sorted(med):
        if not k.endswith("/algorithm"):
            continue
        base = k[: -len("/algorithm")]
        alg = base.replace("/cold", "") + "/algebra"
        if alg not in med:
            continue
        a, b = med[k], med[alg]
        print(f"{base:<52} {a[0]:>12.3f} {b[0]:>10.3f} {a[0] / b[0]:>6.2f} {a[1]:>8.0f}")
PY
