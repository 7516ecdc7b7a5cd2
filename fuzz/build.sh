#!/usr/bin/env bash
# Builds the fuzz targets (the SFTP packet codec, the AI answer parser, the
# ~/.ssh/config reader) and
# their seed corpora into build-fuzz/.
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

# The AI answer parser: pure text handling over the JSON library.
AI_SOURCES=("$ROOT/src/ai/plan.cpp" "$ROOT/src/base/json.cpp" "$ROOT/src/base/timeutil.cpp" "$ROOT/src/base/error.cpp")
"$CXX" "${COMMON[@]}" -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  "$ROOT/fuzz/ai_answer_fuzz.cpp" "${AI_SOURCES[@]}" -o "$OUT/ai_answer_fuzz" "$LIBSTDCXX"
rm -rf "$OUT/ai-seeds"
bash "$ROOT/fuzz/ai_seeds.sh" "$OUT/ai-seeds"

# The ~/.ssh/config reader: text and file names only.
"$CXX" "${COMMON[@]}" -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  "$ROOT/fuzz/ssh_config_fuzz.cpp" "$ROOT/src/ssh/ssh_config_import.cpp" -o "$OUT/ssh_config_fuzz" "$LIBSTDCXX"
rm -rf "$OUT/ssh-config-seeds"
bash "$ROOT/fuzz/ssh_config_seeds.sh" "$OUT/ssh-config-seeds"
