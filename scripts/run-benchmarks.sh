#!/usr/bin/env bash
# Prints the figures of every benchmark. Assumes `make build` ran.
set -uo pipefail
cd "$(dirname "$0")/.."
# Every bench_* program runs at its default size; bench_sftp_throughput moves
# 1 GiB each way through the SFTP client and OpenSSH's sftp, on loopback and
# through a relay adding 25 ms each way (a few minutes; VT_BENCH_BYTES=<n>
# for a shorter run).
for b in build/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" || echo "(failed: $b)"
done
# The page benchmarks run at their short default sizes; each file's head
# says how to run it at full size (flood_echo: 50 MB by default, the target
# is for `node bench/flood_echo.mjs 200`).
for b in bench/*.mjs; do
  [ -f "$b" ] || continue
  echo "== $b"
  node "$b" || echo "(failed: $b)"
done
