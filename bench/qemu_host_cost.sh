#!/usr/bin/env bash
# Host instructions per byte that qemu-user spends running the PowerPC
# code, counted by valgrind's callgrind around qemu-ppc (which runs under
# it with its translated code checked for changes, --smc-check=all).  qemu
# writes the guest's registers back to memory around every load and store
# and its cost per instruction varies with the instruction, so this is
# nearer its running time than the PowerPC instruction count of
# bench/insn_count.sh, on a machine whose load moves the timings.
#
#   bench/qemu_host_cost.sh <bench-ppc build> [cpu [what...]]
#
# Each primitive/form (as insn_count takes them) runs over 16 KiB with
# 8 and with 16 repetitions; the difference is the steady state, with
# qemu's translation of the code (done in the first repetitions) left out.
# It takes about half a minute per primitive.
set -euo pipefail
build=${1:?usage: qemu_host_cost.sh <bench-ppc build> [cpu [what...]]}
cpu=${2:-750}
shift $(($# < 2 ? $# : 2))
what=("$@")
if [ ${#what[@]} -eq 0 ]; then
  what=(aes_ctr/table nettle_aes_ctr aes_gcm/table nettle_aes_gcm sha256 nettle_sha256)
fi
n=16384
reps=8
count() {
  valgrind --tool=callgrind --smc-check=all --callgrind-out-file=/dev/null \
    qemu-ppc -L /usr/powerpc-linux-gnu -cpu "$cpu" "$build/bench/insn_count" "$1" "$n" "$2" 2>&1 >/dev/null |
    awk '/I +refs:/ {gsub(",", "", $4); print $4}'
}
printf '%-20s %12s   (host instructions per byte at 16 KiB, qemu -cpu %s)\n' what host "$cpu"
for w in "${what[@]}"; do
  a=$(count "$w" "$reps")
  b=$(count "$w" $((2 * reps)))
  if [ -z "$a" ] || [ -z "$b" ]; then
    printf '%-20s %12s\n' "$w" -
  else
    awk -v a="$a" -v b="$b" -v n="$n" -v r="$reps" -v w="$w" 'BEGIN {printf "%-20s %12.1f\n", w, (b - a) / (n * r)}'
  fi
done
