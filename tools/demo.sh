#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds the library and its demonstration
# (only those, optimised, into build/demo; the builds of the tests are
# tools/test.sh's) and runs it.  KOVREL_JOBS limits the build's parallel
# jobs (default: the number of processors).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/install-deps.sh"
if ! "$top/tools/build.sh" demo; then
  echo "demo.sh: the build failed (its errors are above)" >&2
  exit 1
fi
exec "$top/build/demo/demo/kovrel-demo"
