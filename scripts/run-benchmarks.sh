#!/usr/bin/env bash
# Prints the figures of every benchmark. Assumes `make bench` built them
# (the benchmarks are left out of the other builds).
set -uo pipefail
cd "$(dirname "$0")/.."
# Every bench_* program runs at its default size; bench_sftp_throughput moves
# 1 GiB each way through the SFTP client and OpenSSH's sftp, on loopback and
# through a relay adding 25 ms each way (a few minutes; VT_BENCH_BYTES=<n>
# for a shorter run). bench_transfers moves a 1 GiB file and a tree of
# 5,000 small files through the transfer service against sftp (put, get,
# put -r, get -r) on the same two networks; here it runs each cell once and
# sends 500 files through the relay, where OpenSSH's one file at a time
# would take about 12 minutes per 5,000 (VT_BENCH_RUNS, VT_BENCH_FILES and
# VT_BENCH_RELAY_FILES set other sizes; see the file's head).
# bench_ssh_forward runs a local forward against `ssh -N -L`: 1 GiB in one
# stream, 100 connections of 10 MiB and 64-byte round trips, three times
# each (VT_BENCH_BYTES and VT_BENCH_RUNS set other sizes).
# bench_durable_reattach (a durable SSH tab re-attaching after 10,000 lines
# printed while it was away) needs tmux on this machine, as the tests do.
for b in build/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  if [ "$(basename "$b")" = bench_transfers ]; then
    VT_BENCH_RUNS="${VT_BENCH_RUNS:-1}" VT_BENCH_RELAY_FILES="${VT_BENCH_RELAY_FILES:-500}" "$b" || echo "(failed: $b)"
  else
    "$b" || echo "(failed: $b)"
  fi
done
# The page benchmarks run at their short default sizes; each file's head
# says how to run it at full size (flood_echo: 50 MB by default, the target
# is for `node bench/flood_echo.mjs 200`). They run in a private HOME with a
# session bus and an unlocked keyring of their own (the file panel ones
# keep a profile's password there), never the user's.
BENCH_HOME=$(mktemp -d /tmp/vantrel-bench-home.XXXXXX)
trap 'rm -rf "$BENCH_HOME"' EXIT
export BENCH_HOME
dbus-run-session -- bash -uo pipefail -c '
  export HOME="$BENCH_HOME" XDG_CONFIG_HOME="$BENCH_HOME/.config" XDG_DATA_HOME="$BENCH_HOME/.local/share"
  echo -n vantrel-bench-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  unset DISPLAY
  for b in bench/*.mjs; do
    [ -f "$b" ] || continue
    echo "== $b"
    node "$b" || echo "(failed: $b)"
  done
'
