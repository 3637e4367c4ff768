#!/usr/bin/env bash
# Installs what the builds, their tests and the checks need on a Debian
# machine.
set -euo pipefail
packages=(cmake ninja-build g++ python3 googletest libbenchmark-dev libgmp-dev clang-format
          g++-powerpc-linux-gnu binutils-powerpc-linux-gnu qemu-user
          clang libclang-rt-dev valgrind libtasn1-6-dev gnutls-bin botan libbotan-2-dev
          nettle-dev libsodium-dev libgnutls28-dev libnss3-tools ngtcp2-client ngtcp2-server
          default-jdk-headless libbcprov-java libbcpkix-java lld)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
