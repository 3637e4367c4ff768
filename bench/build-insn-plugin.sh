#!/usr/bin/env bash
# Builds qemu-user plugins for the qemu that the machine has, against the
# plugin header of Debian's qemu source package (apt-get source through a
# private list of deb-src entries: the machine's apt configuration is left
# alone):
#   libblocks.so  counts every translated block's runs (our own,
#                 bench/qemu_blocks_plugin.c); bench/qemu_profile.py loads it
#   libinsn.so    qemu's instruction-counting plugin (tests/plugin/insn.c);
#                 bench/insn_count.sh loads it.  Built only where the GLib
#                 headers (libglib2.0-dev) are installed.
#
#   bench/build-insn-plugin.sh <dir>     # writes <dir>/libblocks.so [and libinsn.so]
#
# Needs gcc.
set -euo pipefail
D=$(mkdir -p "${1:?usage: build-insn-plugin.sh <dir>}" && cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
W=$(mktemp -d)
chmod 755 "$W"  # apt fetches as its own user
trap 'rm -rf "$W"' EXIT
mkdir -p "$W/apt/lists/partial" "$W/apt/cache/archives/partial" "$W/apt/parts" "$W/src"
uri=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
cat > "$W/apt/parts/src.sources" <<EOS
Types: deb-src
URIs: $uri
Suites: $suite $suite-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOS
A=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$W/apt/parts"
   -o Dir::State::Lists="$W/apt/lists" -o Dir::Cache="$W/apt/cache")
apt-get "${A[@]}" update > "$W/apt.log"
cd "$W/src"
apt-get "${A[@]}" source --download-only qemu >> "$W/apt.log" 2>&1
tar xJf qemu_*.orig.tar.xz --wildcards '*/include/qemu/qemu-plugin.h' '*/tests/plugin/insn.c'
cd qemu-*/
gcc -O2 -Wall -Wextra -shared -fPIC -Iinclude/qemu "$here/qemu_blocks_plugin.c" -o "$D/libblocks.so" -lpthread
echo "built $D/libblocks.so"
if pkg-config --exists glib-2.0; then
  gcc -O2 -shared -fPIC -Iinclude/qemu $(pkg-config --cflags glib-2.0) tests/plugin/insn.c \
    -o "$D/libinsn.so" $(pkg-config --libs glib-2.0)
  echo "built $D/libinsn.so"
else
  echo "no GLib headers (libglib2.0-dev): libinsn.so not built" >&2
fi
