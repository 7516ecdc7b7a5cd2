#!/usr/bin/env bash
# Builds the SFTP packet fuzz target and its seed corpus into build-fuzz/.
# clang-16 with libc++: libstdc++ 12's <expected> does not build with clang
# 14/16. The libFuzzer runtime itself was built against libstdc++, so that
# library is linked by its full path (a plain -lstdc++ would be rewritten
# into libc++).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=${FUZZ_BUILD:-$ROOT/build-fuzz}
CXX=${FUZZ_CXX:-clang++-16}
LIBSTDCXX=${FUZZ_LIBSTDCXX:-/usr/lib/x86_64-linux-gnu/libstdc++.so.6}
COMMON=(-std=c++2b -stdlib=libc++ -O1 -g -fno-omit-frame-pointer -Wall -Wextra -Wno-unused-parameter -I"$ROOT/src")

mkdir -p "$OUT"
"$CXX" "${COMMON[@]}" -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  "$ROOT/fuzz/sftp_packet_fuzz.cpp" "$ROOT/src/sftpclient/packet.cpp" \
  -o "$OUT/sftp_packet_fuzz" "$LIBSTDCXX"
"$CXX" "${COMMON[@]}" -fsanitize=address,undefined \
  "$ROOT/fuzz/sftp_seeds.cpp" "$ROOT/src/sftpclient/packet.cpp" -o "$OUT/sftp_seeds"
rm -rf "$OUT/seeds"
mkdir -p "$OUT/seeds"
"$OUT/sftp_seeds" "$OUT/seeds"
