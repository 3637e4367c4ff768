#!/usr/bin/env bash
# Instructions per byte of the PowerPC code, counted by qemu-user's
# instruction-counting plugin (the processor forms that qemu emulates
# through helper calls, floating point and AltiVec, cannot be judged by
# their speed under qemu; their instruction counts can).
#
#   bench/insn_count.sh <bench-ppc build> <libinsn.so> [cpu [what...]]
#
# For each primitive/form and length the program runs once with 200
# repetitions and once with none; the difference divided by the bytes
# processed is the cost per byte of the work alone, per-message work
# (set-up, padding, the tag) included.  bench/README.md says how to build
# the plugin.
set -euo pipefail
build=${1:?usage: insn_count.sh <bench-ppc build> <libinsn.so> [cpu [what...]]}
plugin=${2:?usage: insn_count.sh <bench-ppc build> <libinsn.so> [cpu [what...]]}
cpu=${3:-7450}
shift $(($# < 3 ? $# : 3))
what=("$@")
if [ ${#what[@]} -eq 0 ]; then
  what=(poly1305/fpu poly1305/int chacha20/vmx chacha20/int sha1 md5 sha256 sha512 sha3_256)
fi
reps=200
# The instructions of one run; nothing when the run fails (a form this
# processor lacks).
count() {
  local log
  log=$(qemu-ppc -L /usr/powerpc-linux-gnu -cpu "$cpu" -plugin "$plugin",inline=on -d plugin \
    "$build/bench/insn_count" "$1" "$2" "$3" 2>&1 >/dev/null) || return 0
  awk '/^insns:/ {print $2}' <<< "$log"
}
printf '%-20s %10s %10s %10s   (instructions per byte, qemu -cpu %s)\n' what 16 1024 16384 "$cpu"
for w in "${what[@]}"; do
  line=$(printf '%-20s' "$w")
  for n in 16 1024 16384; do
    base=$(count "$w" "$n" 0)
    full=$(count "$w" "$n" "$reps")
    if [ -z "$base" ] || [ -z "$full" ]; then
      line+=$(printf ' %10s' -)
    else
      line+=$(awk -v a="$base" -v b="$full" -v n="$n" -v r="$reps" 'BEGIN {printf " %10.2f", (b - a) / (n * r)}')
    fi
  done
  echo "$line"
done
