#!/usr/bin/env bash
# Prints the figures of every benchmark. Assumes `make build` ran.
set -uo pipefail
cd "$(dirname "$0")/.."
for b in build/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" || echo "(failed: $b)"
done
for b in bench/*.mjs; do
  [ -f "$b" ] || continue
  echo "== $b"
  node "$b" || echo "(failed: $b)"
done
