#!/usr/bin/env bash
# Instructions per iteration of envelope_bench rows, counted by callgrind:
# each row runs twice with a fixed number of iterations, and the difference
# of the two program totals over the difference of the iterations is one
# message's instructions, set-up left out.
#   bench/envelope_cost.sh build/bench 'SHA256/.*/16' ...
# With --functions, the functions of the second run that cost the most, by
# their own and their callees' instructions, per iteration.
set -euo pipefail
build=$1
shift
functions=0
if [[ ${1:-} == --functions ]]; then
  functions=1
  shift
fi
bin=$build/bench/envelope_bench
count() {  # count <iterations> <row> <out file>
  NETTLE_FAT_OVERRIDE=none KVRL_BENCH_ITERATIONS=$1 valgrind --tool=callgrind --callgrind-out-file="$3" \
    "$bin" --benchmark_filter="^$2(/iterations:[0-9]+)?\$" >/dev/null 2>&1
  callgrind_annotate "$3" >"$3.txt"
  awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1; exit }' "$3.txt"
}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for pattern in "$@"; do
  for row in $("$bin" --benchmark_list_tests --benchmark_filter="^$pattern\$"); do
    a=$(count 1000 "$row" "$tmp/a")
    b=$(count 3000 "$row" "$tmp/b")
    printf '%-28s %8d\n' "$row" $(((b - a) / 2000))
    if ((functions)); then
      callgrind_annotate --inclusive=yes "$tmp/b" >"$tmp/b.txt"
      awk 'NR > 20 && $1 ~ /^[0-9,]+$/ {
        gsub(",", "", $1); if ($1 / 3000 >= 5) printf "    %8.0f  %s\n", $1 / 3000, $0 }' "$tmp/b.txt" | cut -c1-150 | head -25
    fi
  done
done
