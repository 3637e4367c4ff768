#!/usr/bin/env bash
# Runs every test: the host build (sanitizers), then the target-like build
# under qemu-user, once on a G4 (AltiVec) and once on a G3 (no AltiVec);
# then the checks: the constant-time check under valgrind, the concurrency
# tests under ThreadSanitizer (a clang build of the whole tree, warnings as
# errors) and the libFuzzer build of the fuzz targets (each runs for a
# bounded time, several at once).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
"$top/tools/install-deps.sh"
echo "== layout"
"$top/tools/check_format.sh"
for build in host ppc ct tsan fuzz; do
  "$top/tools/build.sh" "$build"
done
echo "== host (x86-64, AddressSanitizer + UndefinedBehaviorSanitizer)"
ctest --test-dir "$top/build/host" --output-on-failure -j "$jobs"
echo "== target-like (32-bit big-endian PowerPC, qemu-ppc -cpu 7450)"
KOVREL_QEMU_CPU=7450 ctest --test-dir "$top/build/ppc" --output-on-failure -j "$jobs"
echo "== target-like (32-bit big-endian PowerPC, qemu-ppc -cpu 750, no AltiVec)"
KOVREL_QEMU_CPU=750 ctest --test-dir "$top/build/ppc" --output-on-failure -j "$jobs"
echo "== constant time (valgrind memcheck, secrets marked undefined)"
ctest --test-dir "$top/build/ct" --output-on-failure -j "$jobs"
echo "== concurrency (clang, ThreadSanitizer)"
ctest --test-dir "$top/build/tsan" --output-on-failure -j "$jobs" -L concurrency
echo "== fuzzing (libFuzzer, every target for 20 seconds)"
"$top/tools/fuzz_run.sh" 20
