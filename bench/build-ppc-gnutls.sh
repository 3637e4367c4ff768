#!/usr/bin/env bash
# Cross-builds GnuTLS for powerpc-linux-gnu (32-bit big-endian) into the
# prefix of ../shared/tools/build-ppc-peers, so the key, store, certificate
# and chain-verification benchmarks of the bench-ppc build have their GnuTLS
# rows under qemu-user (bench/README.md).
#
#   bench/build-ppc-gnutls.sh <prefix> [work dir]
#
# The prefix must already hold the cross-built GMP (build-ppc-peers).
# build-ppc-peers builds Nettle without its public-key half, which GnuTLS
# needs: Nettle is built again here, the same source with hogweed over the
# prefix's GMP (its symmetric code is unchanged).  Sources are Debian
# bookworm's packages (apt-get source through a private list of deb-src
# entries: the machine's apt configuration is left alone).  Static
# libraries, plain C at -O2 (GnuTLS's own default) with the compiler's
# default CPU; GnuTLS's hardware acceleration is off (it has none for
# 32-bit PowerPC anyway) and every optional dependency is left out: the
# bundled libtasn1 and libunistring, no p11-kit, TPM, IDN, compression,
# tools, tests or documentation.
set -euo pipefail
P=$(mkdir -p "${1:?usage: build-ppc-gnutls.sh <prefix> [work dir]}" && cd "$1" && pwd)
W=$(mkdir -p "${2:-$(mktemp -d)}" && cd "${2:-.}" && pwd)
J=${JOBS:-4}
[ -f "$P/lib/libgmp.a" ] || { echo "no $P/lib/libgmp.a: run build-ppc-peers $P first" >&2; exit 1; }
cd "$W"
mkdir -p apt/lists/partial apt/cache/archives/partial apt/parts src
uri=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
cat > apt/parts/src.sources <<EOS
Types: deb-src
URIs: $uri
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOS
A=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$W/apt/parts"
   -o Dir::State::Lists="$W/apt/lists" -o Dir::Cache="$W/apt/cache")
apt-get "${A[@]}" update > apt.log
cd src
apt-get "${A[@]}" source --download-only nettle gnutls28 >> ../apt.log 2>&1
rm -rf nettle-[0-9]* gnutls-[0-9]*
tar xzf nettle_*.orig.tar.gz
tar xJf gnutls28_*.orig.tar.xz

# Nettle with hogweed, over the prefix's GMP.
(cd nettle-[0-9]* && mkdir -p build-ppc && cd build-ppc && ../configure --host=powerpc-linux-gnu --prefix="$P" \
    --disable-shared --disable-documentation --enable-public-key \
    CFLAGS=-O3 CPPFLAGS="-I$P/include" LDFLAGS="-L$P/lib" > ../build.log && make -j"$J" >> ../build.log 2>&1 \
    && make install >> ../build.log 2>&1)
[ -f "$P/lib/libhogweed.a" ] || { echo "Nettle built without hogweed: see $W/src/nettle-*/build.log" >&2; exit 1; }

# GnuTLS finds nothing of the build machine: pkg-config looks only in the
# prefix, and Nettle, hogweed and GMP are named outright.
(cd gnutls-[0-9]* && mkdir -p build-ppc && cd build-ppc && \
    PKG_CONFIG_LIBDIR="$P/lib/pkgconfig" PKG_CONFIG_PATH= ../configure --host=powerpc-linux-gnu --prefix="$P" \
    --disable-shared --enable-static --disable-hardware-acceleration --disable-padlock \
    --with-included-libtasn1 --with-included-unistring --without-p11-kit --without-tpm --without-tpm2 \
    --without-idn --disable-doc --disable-manpages --disable-tests --disable-tools --disable-cxx --disable-guile \
    --disable-libdane --disable-nls --without-zlib --without-brotli --without-zstd --disable-valgrind-tests \
    --disable-full-test-suite --disable-ktls --disable-rpath \
    NETTLE_CFLAGS="-I$P/include" NETTLE_LIBS="-L$P/lib -lnettle" \
    HOGWEED_CFLAGS="-I$P/include" HOGWEED_LIBS="-L$P/lib -lhogweed" \
    GMP_CFLAGS="-I$P/include" GMP_LIBS="-L$P/lib -lgmp" \
    CFLAGS=-O2 > ../build.log 2>&1 && make -j"$J" >> ../build.log 2>&1 && make install >> ../build.log 2>&1) \
  || { echo "GnuTLS failed: see $W/src/gnutls-*/build.log" >&2; exit 1; }
echo "installed GnuTLS in $P"
