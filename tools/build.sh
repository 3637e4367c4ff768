#!/usr/bin/env bash
# Configures and builds one of the two builds: host (x86-64 with sanitizers)
# or ppc (32-bit big-endian PowerPC, run under qemu-user).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-host}
shift || true
case "$kind" in
  host) cmake -S "$top" -B "$top/build/host" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKOVREL_SANITIZE=ON "$@" >/dev/null ;;
  ppc)  cmake -S "$top" -B "$top/build/ppc" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
              -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-powerpc.cmake" "$@" >/dev/null ;;
  bench) cmake -S "$top" -B "$top/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVREL_BENCH=ON \
               -DKOVREL_TESTS=OFF "$@" >/dev/null ;;
  *) echo "usage: $0 host|ppc|bench" >&2; exit 2 ;;
esac
ninja -C "$top/build/$kind"
