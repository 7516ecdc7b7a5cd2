#!/usr/bin/env bash
# Fuzzes the SFTP packet codec, the AI answer parser and the ~/.ssh/config
# reader, each for a fixed time (FUZZ_SECONDS, default 300;
# FUZZ_TARGETS="sftp ai sshconfig" picks which), over their seed corpora and
# the corpora kept from earlier runs (build-fuzz/corpus, build-fuzz/ai-corpus,
# build-fuzz/ssh-config-corpus). Installs Debian's clang-16 and libc++ first if they are
# missing. Not part of `make test`: a run is slow and its findings vary.
# A finding leaves its input as build-fuzz/crash-* and fails the script.
# FUZZ_STEPS=build only installs and builds, FUZZ_STEPS=run only runs what
# an earlier build made; FUZZ_PARALLEL=1 runs the targets side by side.
set -euo pipefail
cd "$(dirname "$0")/.."
FUZZ_SECONDS=${FUZZ_SECONDS:-300}
FUZZ_STEPS=${FUZZ_STEPS:-all}
OUT=build-fuzz

if [ "$FUZZ_STEPS" != run ]; then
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
fi
[ "$FUZZ_STEPS" = build ] && exit 0

FUZZ_TARGETS=${FUZZ_TARGETS:-sftp ai sshconfig}
TIMEFORMAT='== CPU time: %U s user, %S s system, %R s wall'

fuzz_sftp() {
  echo "== fuzzing the SFTP packet codec for ${FUZZ_SECONDS} s"
  mkdir -p "$OUT/corpus"
  # -malloc_limit_mb: no reply can justify a single allocation of 32 MiB (the
  # largest packet is 257 KiB), so a bigger one is a count taken on trust.
  # -max_len: packets over the size limit fail on their first four bytes, so
  # long inputs add nothing but time.
  time ./"$OUT"/sftp_packet_fuzz -max_total_time="$FUZZ_SECONDS" -max_len=16384 -malloc_limit_mb=32 \
    -timeout=10 -print_final_stats=1 -artifact_prefix="$OUT/" "$OUT/corpus" "$OUT/seeds"
}

fuzz_ai() {
  echo "== fuzzing the AI answer parser for ${FUZZ_SECONDS} s"
  mkdir -p "$OUT/ai-corpus"
  # -malloc_limit_mb: an answer is read up to 4 MiB; parsing one never needs
  # a single allocation near 64 MiB.
  time ./"$OUT"/ai_answer_fuzz -max_total_time="$FUZZ_SECONDS" -max_len=65536 -malloc_limit_mb=64 \
    -timeout=10 -print_final_stats=1 -artifact_prefix="$OUT/ai-" "$OUT/ai-corpus" "$OUT/ai-seeds"
}

fuzz_sshconfig() {
  echo "== fuzzing the ~/.ssh/config reader for ${FUZZ_SECONDS} s"
  mkdir -p "$OUT/ssh-config-corpus"
  # -max_len: a config of 16 KiB, split into files at NUL bytes, already
  # nests and repeats includes as far as the reader allows.
  time ./"$OUT"/ssh_config_fuzz -max_total_time="$FUZZ_SECONDS" -max_len=16384 -malloc_limit_mb=256 \
    -timeout=10 -print_final_stats=1 -artifact_prefix="$OUT/sshconfig-" "$OUT/ssh-config-corpus" "$OUT/ssh-config-seeds"
}

# Each target alone, one after the other, or side by side with its output
# kept apart and shown when it ends; any finding fails the script.
pids=()
for target in $FUZZ_TARGETS; do
  if [ "${FUZZ_PARALLEL:-0}" = 1 ]; then
    (
      if "fuzz_$target" >"$OUT/fuzz-$target.log" 2>&1; then rc=0; else rc=$?; fi
      cat "$OUT/fuzz-$target.log"
      exit $rc
    ) &
    pids+=($!)
  else
    "fuzz_$target"
  fi
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status
