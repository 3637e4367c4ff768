#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds the library and runs its demonstration.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/install-deps.sh"
"$top/tools/build.sh" host >/dev/null
"$top/build/host/demo/kovrel-demo"
