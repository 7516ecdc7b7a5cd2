#!/usr/bin/env bash
# Builds everything and runs every test: unit and integration tests (ctest),
# the same unit tests once more under AddressSanitizer and
# UndefinedBehaviorSanitizer and once more under ThreadSanitizer, and the
# end-to-end tests of the real app under Xvfb, and the installation and
# Debian package made from the normal build. Keyring tests talk to a
# private gnome-keyring on a private D-Bus session bus; nothing touches the
# real user's home, keyring or config.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-2}

bash scripts/setup.sh
[ -x scripts/test-prereqs.sh ] && bash scripts/test-prereqs.sh

echo "== build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$JOBS"

# The sanitizer builds keep line tables only (-g1): reports still name file
# and line, and the builds take a quarter less time than with full debug
# information.
echo "== build (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1" -DVT_SANITIZE=ON -DVT_BUILD_APP=OFF \
  -DVT_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j"$JOBS"

# Optimised, so the threads meet as they do in the program and the run stays
# short; the window shell's transport is in it through its own library.
echo "== build (ThreadSanitizer)"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DVT_TSAN=ON -DVT_BUILD_APP=OFF -DVT_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan -j"$JOBS"

TEST_HOME=$(mktemp -d /tmp/vantrel-test-home.XXXXXX)
trap 'rm -rf "$TEST_HOME"' EXIT
export ROOT JOBS TEST_HOME

# Everything below runs inside one private session bus with an unlocked
# keyring. DISPLAY is cleared for the unit tests so no keyring prompt can open.
dbus-run-session -- bash -euo pipefail -c '
  export HOME="$TEST_HOME" XDG_CONFIG_HOME="$TEST_HOME/.config" XDG_DATA_HOME="$TEST_HOME/.local/share"
  echo -n vantrel-test-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  cd "$ROOT"
  echo "== unit and integration tests"
  DISPLAY= ctest --test-dir build --output-on-failure -j"$JOBS" --timeout 600
  echo "== unit and integration tests under sanitizers"
  DISPLAY= ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j"$JOBS" --timeout 900
  echo "== unit and integration tests under ThreadSanitizer"
  DISPLAY= TSAN_OPTIONS="suppressions=$ROOT/scripts/tsan-suppressions.txt second_deadlock_stack=1" \
    ctest --test-dir build-tsan --output-on-failure -j"$JOBS" --timeout 900
  echo "== end-to-end tests (real app under Xvfb)"
  unset DISPLAY
  node --test --test-concurrency=1 tests/e2e/
  echo "== installation and Debian package (from the build above)"
  node --test --test-concurrency=1 tests/install/
'
echo "== all tests passed"
