#!/usr/bin/env bash
# Runs libFuzzer targets side by side for a fixed time each, every one from
# its committed seeds and with its dictionary where it has them, and prints
# per target the executions, the edges covered of those instrumented, and the
# corpus size.
# Usage: run_fuzzers.sh BUILD_TREE SECONDS TARGET...
set -uo pipefail
tree=$1 seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$tree/fuzz-logs" "$tree/fuzz-artifacts"
pids=()
for target in "$@"; do
  corpus="$tree/fuzz-corpus/$target"
  mkdir -p "$corpus"
  dict=() seeds=()
  [ -f "$here/$target.dict" ] && dict=(-dict="$here/$target.dict")
  [ -d "$here/$target" ] && seeds=("$here/$target")
  "$tree/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$tree/fuzz-artifacts/$target-" "${dict[@]}" "$corpus" "${seeds[@]}" \
    >"$tree/fuzz-logs/$target.log" 2>&1 &
  pids+=($!)
done
status=0
printf '%-22s %12s %10s %12s %8s\n' target executions "edges" instrumented corpus
for i in "${!pids[@]}"; do
  target=${*:$((i + 1)):1}
  log="$tree/fuzz-logs/$target.log"
  if ! wait "${pids[$i]}"; then
    status=1
    echo "== $target failed; its log ends:"
    tail -n 40 "$log"
    ls "$tree/fuzz-artifacts/$target-"* 2>/dev/null
    continue
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  edges=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  total=$(sed -n 's/.*Loaded [0-9]* modules *(\([0-9]*\) inline 8-bit counters).*/\1/p' "$log" | head -n 1)
  size=$(ls "$tree/fuzz-corpus/$target" | wc -l)
  printf '%-22s %12s %10s %12s %8s\n' "$target" "$runs" "$edges" "$total" "$size"
done
exit $status
