#!/usr/bin/env bash
# Runs every test: the host build (sanitizers), then the target-like build
# under qemu-user, once on a G4 (AltiVec) and once on a G3 (no AltiVec).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
"$top/tools/install-deps.sh"
echo "== layout"
"$top/tools/check_format.sh"
"$top/tools/build.sh" host
"$top/tools/build.sh" ppc
echo "== host (x86-64, AddressSanitizer + UndefinedBehaviorSanitizer)"
ctest --test-dir "$top/build/host" --output-on-failure -j "$jobs"
echo "== target-like (32-bit big-endian PowerPC, qemu-ppc -cpu 7450)"
KOVREL_QEMU_CPU=7450 ctest --test-dir "$top/build/ppc" --output-on-failure -j "$jobs"
echo "== target-like (32-bit big-endian PowerPC, qemu-ppc -cpu 750, no AltiVec)"
KOVREL_QEMU_CPU=750 ctest --test-dir "$top/build/ppc" --output-on-failure -j "$jobs"
