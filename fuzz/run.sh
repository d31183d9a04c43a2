#!/usr/bin/env bash
# Runs each harness built by fuzz/build.sh for SECONDS (default 10), starting from the committed
# corpus; new inputs go to build/fuzz/work/, crashing inputs to build/fuzz/. Fails on the first
# crash, printing the fuzzer's report.
#   fuzz/run.sh [SECONDS] [HARNESS...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-10}
shift || true
harnesses=("$@")
[ ${#harnesses[@]} -eq 0 ] && harnesses=(codec channel)
symbolizer=$(command -v llvm-symbolizer-16 || true)
[ -z "$symbolizer" ] && [ -x /usr/lib/llvm-16/bin/llvm-symbolizer ] &&
  symbolizer=/usr/lib/llvm-16/bin/llvm-symbolizer
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH=$symbolizer

for harness in "${harnesses[@]}"; do
  work=build/fuzz/work/$harness
  log=build/fuzz/$harness.log
  mkdir -p "$work"
  echo "== fuzz $harness for $seconds s"
  status=0
  "build/fuzz/${harness}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="build/fuzz/${harness}-" "$work" "fuzz/corpus/$harness" >"$log" 2>&1 ||
    status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log"
    echo "fuzz $harness failed (status $status); log in $log"
    exit 1
  fi
  grep -E '^(Done|stat::number_of_executed_units|stat::average_exec_per_sec)' "$log"
done
