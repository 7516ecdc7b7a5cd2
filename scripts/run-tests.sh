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
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$JOBS"

if ((CHECK)); then
  # The sanitizer builds keep line tables only (-g1): reports still name file
  # and line, and the builds take a quarter less time than with full debug
  # information.
  stage "build (AddressSanitizer + UndefinedBehaviorSanitizer)"
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1" -DVT_SANITIZE=ON -DVT_BUILD_APP=OFF \
    -DVT_BUILD_BENCH=OFF >/dev/null
  cmake --build build-asan -j"$JOBS"

  # Optimised, so the threads meet as they do in the program and the run
  # stays short; the window shell's transport is in it through its own
  # library.
  stage "build (ThreadSanitizer)"
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DVT_TSAN=ON -DVT_BUILD_APP=OFF -DVT_BUILD_BENCH=OFF >/dev/null
  cmake --build build-tsan -j"$JOBS"
fi

TEST_HOME=$(mktemp -d /tmp/vantrel-test-home.XXXXXX)
trap 'rm -rf "$TEST_HOME"' EXIT
export ROOT JOBS TEST_HOME CHECK

# Everything below runs inside one private session bus with an unlocked
# keyring. DISPLAY is cleared for the unit tests so no keyring prompt can open.
stage "tests"
dbus-run-session -- bash -euo pipefail -c '
  export HOME="$TEST_HOME" XDG_CONFIG_HOME="$TEST_HOME/.config" XDG_DATA_HOME="$TEST_HOME/.local/share"
  echo -n vantrel-test-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  cd "$ROOT"
  t=$SECONDS
  took() { echo "== ($((SECONDS - t)) s) done"; t=$SECONDS; }
  echo "== unit and integration tests"
  DISPLAY= ctest --test-dir build --output-on-failure -j"$JOBS" --timeout 600
  took
  echo "== end-to-end tests (real app under Xvfb)"
  (unset DISPLAY; node --test --test-concurrency=1 tests/e2e/)
  took
  echo "== installation and Debian package (from the build above)"
  (unset DISPLAY; node --test --test-concurrency=1 tests/install/)
  took
  if [ "$CHECK" = 1 ]; then
    # The full unwinder on every allocation: the default fast one stops at
    # the first library built without frame pointers (GLib), and a leak
    # report without its callers can be neither read nor suppressed.
    echo "== unit and integration tests under sanitizers (leaks included)"
    DISPLAY= ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$ROOT/scripts/lsan-suppressions.txt print_suppressions=0 fast_unwind_on_malloc=0" \
      UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --test-dir build-asan --output-on-failure -j"$JOBS" --timeout 900
    took
    echo "== unit and integration tests under ThreadSanitizer"
    DISPLAY= TSAN_OPTIONS="suppressions=$ROOT/scripts/tsan-suppressions.txt second_deadlock_stack=1" \
      ctest --test-dir build-tsan --output-on-failure -j"$JOBS" --timeout 900
    took
  fi
'
if ((CHECK)); then
  stage "fuzzing (${FUZZ_SECONDS:-30} s per target)"
  FUZZ_SECONDS=${FUZZ_SECONDS:-30} bash scripts/fuzz.sh
fi
stage "end"
echo "== all tests passed in $((SECONDS - run_start)) s"
