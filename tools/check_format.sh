#!/usr/bin/env bash
# Fails when a C or C++ file of the tree is not laid out as .clang-format
# says.  Generated tables are written by their generators and left out.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h' | grep -v -e '^crypto/bf/bf_pi.cpp$' -e '^crypto/aes/vpaes_tables.h$')
clang-format --dry-run -Werror "${files[@]}"
echo "layout as .clang-format says: ${#files[@]} files"
