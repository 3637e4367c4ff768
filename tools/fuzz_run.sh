#!/usr/bin/env bash
# Runs every libFuzzer target of the fuzz build for a bounded time, several
# at once, each from its seed corpus (fuzz/corpus/<target>/) into a scratch
# directory, so that the corpus in the tree is left as it is.  A target that
# finds a crash, a leak or a sanitizer report fails the run; its log's tail
# is printed.
#   tools/fuzz_run.sh [seconds per target, default 20] [build dir]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
dir=${2:-$top/build/fuzz/fuzz}
jobs=${KOVREL_JOBS:-$(nproc)}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
run_one() {
  local prog=$1 seconds=$2 top=$3 scratch=$4
  local name=${prog##*/fuzz_}
  mkdir -p "$scratch/$name"
  local seeds=()
  [ -d "$top/fuzz/corpus/$name" ] && seeds=("$top/fuzz/corpus/$name")
  if "$prog" -max_total_time="$seconds" -artifact_prefix="$scratch/$name/" "$scratch/$name" "${seeds[@]}" \
       >"$scratch/$name.log" 2>&1; then
    echo "fuzz $name: ok (${seconds} s)"
  else
    echo "fuzz $name: FAILED"
    tail -40 "$scratch/$name.log"
    return 1
  fi
}
export -f run_one
ls "$dir"/fuzz_* | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$top" "$scratch"
