#!/usr/bin/env bash
# Configures and builds one build of the tree (see docs/architecture.md,
# "The builds"):
#   host   x86-64, g++, AddressSanitizer + UndefinedBehaviorSanitizer (-Og:
#          the tests run faster than at -O0, and it still debugs)
#   ppc    32-bit big-endian PowerPC, g++ cross compiler, run under qemu-user
#          (-g1: line tables only, a smaller and quicker link)
#   ct     x86-64, g++, optimised, no sanitizers: the constant-time check (valgrind)
#   tsan   x86-64, clang, ThreadSanitizer: the library and the programs with
#          concurrency tests built and run (warnings are errors)
#   fuzz   x86-64, clang, libFuzzer + AddressSanitizer + UndefinedBehaviorSanitizer
#          (warnings are errors)
#   demo   x86-64, g++, optimised: only the library and its demonstration
#   bench  x86-64, g++, optimised: the benchmarks
#   bench-ppc  the benchmarks for 32-bit big-endian PowerPC (run under qemu-user);
#          give the prefix of the cross-built Google Benchmark and rivals as
#          -DKOVREL_BENCH_PREFIX=<prefix> (bench/README.md)
# host, tsan and fuzz take every block from the system allocator
# (KOVREL_SYSTEM_ALLOC), so that the sanitizers see each one.
# Further arguments go to cmake.  KOVREL_JOBS, when set, limits ninja's
# parallel jobs (default: the number of processors).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-host}
shift || true
jobs=${KOVREL_JOBS:-$(nproc)}
targets=()
clang=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
case "$kind" in
  host) cmake -S "$top" -B "$top/build/host" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKOVREL_SANITIZE=ON \
              -DCMAKE_C_FLAGS_DEBUG="-Og -g" -DCMAKE_CXX_FLAGS_DEBUG="-Og -g" \
              -DKOVREL_SHARED_PROGRAMS=ON -DKOVREL_SYSTEM_ALLOC=ON "$@" >/dev/null ;;
  ppc)  cmake -S "$top" -B "$top/build/ppc" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
              -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
              -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-powerpc.cmake" "$@" >/dev/null ;;
  ct)   cmake -S "$top" -B "$top/build/ct" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVREL_TESTS=OFF \
              -DKOVREL_CT_CHECK=ON "$@" >/dev/null ;;
  tsan) cmake -S "$top" -B "$top/build/tsan" -G Ninja "${clang[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
              -DKOVREL_TSAN=ON -DKOVREL_WERROR=ON -DKOVREL_SHARED_PROGRAMS=ON -DKOVREL_SYSTEM_ALLOC=ON "$@" >/dev/null ;;
  fuzz) cmake -S "$top" -B "$top/build/fuzz" -G Ninja "${clang[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
              -DKOVREL_TESTS=OFF -DKOVREL_SANITIZE=ON -DKOVREL_FUZZ=ON -DKOVREL_WERROR=ON -DKOVREL_SHARED_PROGRAMS=ON -DKOVREL_SYSTEM_ALLOC=ON \
              "$@" >/dev/null ;;
  demo) cmake -S "$top" -B "$top/build/demo" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVREL_TESTS=OFF \
              "$@" >/dev/null
        targets=(kovrel-demo kovrel-https-demo kovrel-quic-demo) ;;
  bench) cmake -S "$top" -B "$top/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVREL_BENCH=ON \
               -DKOVREL_TESTS=OFF "$@" >/dev/null ;;
  bench-ppc) cmake -S "$top" -B "$top/build/bench-ppc" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVREL_BENCH=ON \
                   -DKOVREL_TESTS=OFF -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-powerpc.cmake" "$@" >/dev/null ;;
  *) echo "usage: $0 host|ppc|ct|tsan|fuzz|demo|bench|bench-ppc [cmake arguments]" >&2; exit 2 ;;
esac
ninja -C "$top/build/$kind" -j "$jobs" "${targets[@]}"
