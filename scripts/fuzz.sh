#!/usr/bin/env bash
# Fuzzes the SFTP packet codec and the AI answer parser, each for a fixed
# time (FUZZ_SECONDS, default 300; FUZZ_TARGETS="sftp ai" picks which), over
# their seed corpora and the corpora kept from earlier runs
# (build-fuzz/corpus, build-fuzz/ai-corpus). Installs Debian's clang-16 and libc++ first if they are
# missing. Not part of `make test`: a run is slow and its findings vary.
# A finding leaves its input as build-fuzz/crash-* and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
FUZZ_SECONDS=${FUZZ_SECONDS:-300}
OUT=build-fuzz

need=()
for p in clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if ((${#need[@]})); then
  SUDO=
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  echo "== installing ${need[*]}"
  $SUDO apt-get update
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y "${need[@]}"
fi

echo "== build"
FUZZ_BUILD="$(pwd)/$OUT" bash fuzz/build.sh

FUZZ_TARGETS=${FUZZ_TARGETS:-sftp ai}
TIMEFORMAT='== CPU time: %U s user, %S s system, %R s wall'

if [[ " $FUZZ_TARGETS " == *" sftp "* ]]; then
  echo "== fuzzing the SFTP packet codec for ${FUZZ_SECONDS} s"
  mkdir -p "$OUT/corpus"
  # -malloc_limit_mb: no reply can justify a single allocation of 32 MiB (the
  # largest packet is 257 KiB), so a bigger one is a count taken on trust.
  # -max_len: packets over the size limit fail on their first four bytes, so
  # long inputs add nothing but time.
  time ./"$OUT"/sftp_packet_fuzz -max_total_time="$FUZZ_SECONDS" -max_len=16384 -malloc_limit_mb=32 \
    -timeout=10 -print_final_stats=1 -artifact_prefix="$OUT/" "$OUT/corpus" "$OUT/seeds"
fi

if [[ " $FUZZ_TARGETS " == *" ai "* ]]; then
  echo "== fuzzing the AI answer parser for ${FUZZ_SECONDS} s"
  mkdir -p "$OUT/ai-corpus"
  # -malloc_limit_mb: an answer is read up to 4 MiB; parsing one never needs
  # a single allocation near 64 MiB.
  time ./"$OUT"/ai_answer_fuzz -max_total_time="$FUZZ_SECONDS" -max_len=65536 -malloc_limit_mb=64 \
    -timeout=10 -print_final_stats=1 -artifact_prefix="$OUT/ai-" "$OUT/ai-corpus" "$OUT/ai-seeds"
fi
