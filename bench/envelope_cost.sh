#!/usr/bin/env bash
# Instructions per iteration of benchmark rows, counted by callgrind: each
# row runs twice with a fixed number of iterations, and the difference of
# the two program totals over the difference of the iterations is one
# iteration's instructions, set-up left out.
#   bench/envelope_cost.sh build/bench 'SHA256/.*/16' ...
#   KVRL_BENCH_PROGRAM=fetch_bench KVRL_BENCH_RUNS="20 60" bench/envelope_cost.sh build/bench 'Fetch/.*'
# With --functions, the functions of the second run that cost the most, by
# their own and their callees' instructions, per iteration.  With
# KVRL_BENCH_QEMU=<cpu> the build is the PowerPC one, run under qemu-user:
# with KVRL_BENCH_PLUGIN=<libinsn.so> qemu's instruction-counting plugin
# counts the PowerPC instructions (bench/build-insn-plugin.sh builds it);
# without, callgrind counts the host instructions qemu spends on them, as
# bench/qemu_host_cost.sh does (qemu's translation falls out of the
# difference).
set -euo pipefail
build=$1
shift
functions=0
if [[ ${1:-} == --functions ]]; then
  functions=1
  shift
fi
bin=$build/bench/${KVRL_BENCH_PROGRAM:-envelope_bench}
read -r low high <<<"${KVRL_BENCH_RUNS:-1000 3000}"
filter() { echo "--benchmark_filter=^$1(/iterations:[0-9]+)?\$"; }
count() {  # count <iterations> <row> <out file>
  if [[ -n ${KVRL_BENCH_QEMU:-} && -z ${KVRL_BENCH_PLUGIN:-} ]]; then
    KVRL_BENCH_ITERATIONS=$1 valgrind --tool=callgrind --smc-check=all --callgrind-out-file=/dev/null \
      qemu-ppc -L /usr/powerpc-linux-gnu -cpu "$KVRL_BENCH_QEMU" "$bin" "$(filter "$2")" 2>&1 >/dev/null |
      awk '/I +refs:/ {gsub(",", "", $4); print $4}'
    return
  fi
  if [[ -n ${KVRL_BENCH_QEMU:-} ]]; then
    KVRL_BENCH_ITERATIONS=$1 qemu-ppc -L /usr/powerpc-linux-gnu -cpu "$KVRL_BENCH_QEMU" \
      -plugin "$KVRL_BENCH_PLUGIN",inline=on -d plugin -D "$3.txt" "$bin" "$(filter "$2")" \
      >/dev/null 2>&1
    awk '/^insns:/ {print $2}' "$3.txt"
    return
  fi
  NETTLE_FAT_OVERRIDE=none KVRL_BENCH_ITERATIONS=$1 valgrind --tool=callgrind --callgrind-out-file="$3" \
    "$bin" "$(filter "$2")" >/dev/null 2>&1
  callgrind_annotate "$3" >"$3.txt"
  awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1; exit }' "$3.txt"
}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for pattern in "$@"; do
  list=("$bin")
  if [[ -n ${KVRL_BENCH_QEMU:-} ]]; then
    list=(qemu-ppc -L /usr/powerpc-linux-gnu "$bin")
  fi
  for row in $("${list[@]}" --benchmark_list_tests --benchmark_filter="^$pattern\$"); do
    a=$(count "$low" "$row" "$tmp/a")
    b=$(count "$high" "$row" "$tmp/b")
    printf '%-28s %8d\n' "$row" $(((b - a) / (high - low)))
    if ((functions)); then
      callgrind_annotate --inclusive=yes "$tmp/b" >"$tmp/b.txt"
      awk -v n="$high" 'NR > 20 && $1 ~ /^[0-9,]+$/ {
        gsub(",", "", $1); if ($1 / n >= 5) printf "    %8.0f  %s\n", $1 / n, $0 }' "$tmp/b.txt" | cut -c1-150 | head -25
    fi
  done
done
