#!/usr/bin/env bash
# The trains' profiles: drezinator-host --dev --profile on split_host.lua, with train 1 alone and
# with eight busy trains beside it on four CPUs, and --check --profile on split_train.lua. Each
# profile puts nine tenths of train 1's samples in heavy and a tenth in light, within 10 points
# (check_profile.lua, which also checks the flame graph's SVG), and the end report and the
# summary give the heaviest lines. With "structure" after the program, only the files' structure
# is checked: ThreadSanitizer holds a signal back until the thread calls into the C library,
# which compiled Lua code does not, so its samples land after the lines that earned them.
set -uo pipefail
host=$1
only_structure=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# light, called by pcall, has no name: its frames are "function <FILE:LINE> (FILE:LINE)".
light_line=$(grep -n '^local function light' "$here/split_train.lua" | cut -d: -f1)
shares=("^heavy =90" "^function <[^>]*:$light_line> =10")
if [ "$only_structure" = structure ]; then shares=(); fi
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

# At most four of the CPUs this test may use, as a list for taskset.
four_cpus() {
  local allowed list=() part
  allowed=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
  IFS=, read -ra parts <<<"$allowed"
  for part in "${parts[@]}"; do
    for cpu in $(seq "${part%-*}" "${part#*-}"); do
      [ ${#list[@]} -lt 4 ] && list+=("$cpu")
    done
  done
  local IFS=,
  echo "${list[*]}"
}

# The heaviest lines of train 1 in a report: heavy's line first.
heaviest_first() {  # file, what it is
  [ ${#shares[@]} -gt 0 ] || return 0
  grep -A1 "train 1 (train-1): .*heaviest lines:" "$1" | tail -n 1 |
    grep -Eq '^    [ 0-9.]+%  [^ ]+:[0-9]+ in heavy$' ||
    fail "$2: heavy's line is not the heaviest"
}

for run in alone busy; do
  seconds=3 pin=()
  if [ $run = busy ]; then
    seconds=10 pin=(taskset -c "$(four_cpus)")
  fi
  # A kernel that looks at CPU-time timers less often gives fewer samples: then the run is made
  # longer, twice and then four times as long, until train 1 has 60.
  for _ in 1 2 3; do
    "${pin[@]}" "$host" --dev --wait-workers 60 --profile "$work/$run" "$here/split_host.lua" $run \
      $seconds 2>"$work/$run.err" >/dev/null || fail "$run: the host's status is $?"
    samples=$(awk '{ n += $NF } END { print n + 0 }' "$work/$run/train-1.folded")
    [ ${#shares[@]} -gt 0 ] && [ "$samples" -lt 60 ] || break
    seconds=$((seconds * 2))
  done
  cat "$work/$run.err"
  heaviest_first "$work/$run.err" "$run"
  "$host" "$here/check_profile.lua" "$work/$run/train-1" ${shares[@]+"${shares[@]}"} || fail "$run: the profile"
done
# Each of the busy trains has its turn.
for id in 2 3 4 5 6 7 8 9; do
  [ -f "$work/busy/train-$id.svg" ] || fail "busy: no profile of train $id"
  [ ${#shares[@]} -eq 0 ] || grep -q 'churn .* [0-9]*$' "$work/busy/train-$id.folded" ||
    fail "busy: no samples of train $id"
done

"$host" --check "$here/split_train.lua" --id 1 --ticks 100 --profile "$work/check" \
  >"$work/check.out" || fail "check: status $?"
cat "$work/check.out"
heaviest_first "$work/check.out" check
"$host" "$here/check_profile.lua" "$work/check/train-1" ${shares[@]+"${shares[@]}"} || fail "check: the profile"
exit $failed
