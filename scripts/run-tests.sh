#!/usr/bin/env bash
# Builds and runs the tests.
#
#   scripts/run-tests.sh          `make test`: the page's type check, the
#                                 normal build, the unit and integration
#                                 tests (ctest), the end-to-end tests of the
#                                 real app under Xvfb and the installation
#                                 and Debian package checks.
#   scripts/run-tests.sh --check  `make check`: all of that, then the unit
#                                 tests again under AddressSanitizer with
#                                 UndefinedBehaviorSanitizer and LeakSanitizer,
#                                 once more under ThreadSanitizer, and a short
#                                 run of every fuzz target (FUZZ_SECONDS,
#                                 default 30 each).
#
# Keyring tests talk to a private gnome-keyring on a private D-Bus session
# bus; nothing touches the real user's home, keyring or config. Each stage
# prints how long it took, so the time a run spends is easy to place.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-2}
CHECK=0
[ "${1:-}" = "--check" ] && CHECK=1

stage_start=$SECONDS
run_start=$SECONDS
stage() {
  echo "== ($((SECONDS - stage_start)) s) done"
  stage_start=$SECONDS
  echo "== $*"
}

echo "== setup"
bash scripts/setup.sh
[ -x scripts/test-prereqs.sh ] && bash scripts/test-prereqs.sh

# Before the build, so a type error in the page fails in seconds.
stage "type check of the page (tsc)"
npm run --silent typecheck

stage "build"
# Without the benchmarks, also where an earlier `make bench` switched them on.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_BUILD_BENCH=OFF >/dev/null
cmake --build build -j"$JOBS"

TEST_HOME=$(mktemp -d /tmp/vantrel-test-home.XXXXXX)
BG_PID=
cleanup() {
  [ -n "$BG_PID" ] && kill -- -"$BG_PID" 2>/dev/null
  rm -rf "$TEST_HOME"
}
trap cleanup EXIT
export ROOT JOBS TEST_HOME

if ((CHECK)); then
  # The sanitizer builds and the fuzz targets' toolchain and build run in
  # the background at the lowest priority while the tests of the normal
  # build run: those tests spend much of their time waiting (on the SSH
  # server, the web view, timers), and the lowest priority hands the CPU
  # back to them whenever they want it. This takes about a third off
  # `make check`. The builds' output goes to test-output/, shown if one
  # fails.
  mkdir -p test-output
  BG_LOG=$ROOT/test-output/background-builds.log
  set -m
  nice -n 19 bash -euo pipefail -c '
    t=$SECONDS
    # Line tables only (-g1): reports still name file and line.
    echo "== build (AddressSanitizer + UndefinedBehaviorSanitizer)"
    cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1" -DVT_SANITIZE=ON \
      -DVT_BUILD_APP=OFF >/dev/null
    cmake --build build-asan -j"$JOBS"
    echo "== ($((SECONDS - t)) s) done"; t=$SECONDS
    # Optimised, so the threads meet as they do in the program and the run
    # stays short; the window shell'"'"'s transport is in it through its own
    # library.
    echo "== build (ThreadSanitizer)"
    cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
      -DVT_TSAN=ON -DVT_BUILD_APP=OFF >/dev/null
    cmake --build build-tsan -j"$JOBS"
    echo "== ($((SECONDS - t)) s) done"; t=$SECONDS
    echo "== fuzz targets (toolchain and build)"
    FUZZ_STEPS=build bash scripts/fuzz.sh
    echo "== ($((SECONDS - t)) s) done"
  ' >"$BG_LOG" 2>&1 &
  BG_PID=$!
  set +m
  echo "== (background) sanitizer and fuzz builds started, log in test-output/background-builds.log"
fi

# The tests run inside a private session bus with an unlocked keyring.
# DISPLAY is cleared for the unit tests so no keyring prompt can open.
in_test_session() {
  dbus-run-session -- bash -euo pipefail -c '
    export HOME="$TEST_HOME" XDG_CONFIG_HOME="$TEST_HOME/.config" XDG_DATA_HOME="$TEST_HOME/.local/share"
    echo -n vantrel-test-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    cd "$ROOT"
    '"$1"
}

stage "unit and integration tests"
in_test_session 'DISPLAY= ctest --test-dir build --output-on-failure -j"$JOBS" --timeout 600'
stage "end-to-end tests (real app under Xvfb)"
in_test_session '(unset DISPLAY; node --test --test-concurrency=1 tests/e2e/)'
stage "installation and Debian package (from the build above)"
in_test_session '(unset DISPLAY; node --test --test-concurrency=1 tests/install/)'

if ((CHECK)); then
  stage "waiting for the background builds"
  if ! wait "$BG_PID"; then
    BG_PID=
    cat "$BG_LOG"
    echo "== a background build failed (log above)"
    exit 1
  fi
  BG_PID=
  grep '^== ' "$BG_LOG" | sed 's/^== /==   background: /'
  # The full unwinder on every allocation: the default fast one stops at
  # the first library built without frame pointers (GLib), and a leak
  # report without its callers can be neither read nor suppressed.
  stage "unit and integration tests under sanitizers (leaks included)"
  in_test_session 'DISPLAY= ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$ROOT/scripts/lsan-suppressions.txt print_suppressions=0 fast_unwind_on_malloc=0" \
      UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --test-dir build-asan --output-on-failure -j"$JOBS" --timeout 900'
  stage "unit and integration tests under ThreadSanitizer"
  in_test_session 'DISPLAY= TSAN_OPTIONS="suppressions=$ROOT/scripts/tsan-suppressions.txt second_deadlock_stack=1" \
      ctest --test-dir build-tsan --output-on-failure -j"$JOBS" --timeout 900'
  stage "fuzzing (${FUZZ_SECONDS:-30} s per target, side by side)"
  FUZZ_SECONDS=${FUZZ_SECONDS:-30} FUZZ_STEPS=run FUZZ_PARALLEL=1 bash scripts/fuzz.sh
fi
stage "end"
echo "== all tests passed in $((SECONDS - run_start)) s"
