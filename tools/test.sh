#!/usr/bin/env bash
# Runs every test: the layout check; the host build (sanitizers); the
# target-like build under qemu-user, once on a G4 (AltiVec) and once on a G3
# (no AltiVec); then the checks: the constant-time check under valgrind, the
# concurrency tests under ThreadSanitizer (a clang build, warnings as errors)
# and the libFuzzer build of the fuzz targets (each runs for a bounded time,
# several at once).  The builds and the runs of their tests go as a pipeline
# (tools/test_stages.py): a build's tests start when it is built, while the
# other builds go on.  KOVREL_JOBS (default: the number of processors) is
# the number of jobs at once, shared among them; each stage logs into
# build/logs/<stage>.log.  Names of stages as arguments run only those (and
# the stages they need).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/install-deps.sh"
exec python3 "$top/tools/test_stages.py" "$@"
