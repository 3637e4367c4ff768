#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds the library and its demonstration
# (only those, optimised, into build/demo; the builds of the tests are
# tools/test.sh's) and runs it.  KOVREL_JOBS limits the build's parallel
# jobs (default: the number of processors).  The HTTPS part runs our TLS
# client and server with each other and with GnuTLS's programs on loopback
# (tools/https_demo.sh); the QUIC part our QUIC client and server with each
# other and with ngtcp2's programs (tools/quic_demo.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/install-deps.sh"
if ! "$top/tools/build.sh" demo; then
  echo "demo.sh: the build failed (its errors are above)" >&2
  exit 1
fi
"$top/build/demo/demo/kovrel-demo"
"$top/tools/https_demo.sh" "$top/build/demo/demo/kovrel-https-demo"
exec "$top/tools/quic_demo.sh" "$top/build/demo/demo/kovrel-quic-demo"
