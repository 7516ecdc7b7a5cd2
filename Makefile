# The two commands: `make run` builds and starts the app, `make test` builds
# and runs the tests. Both install what is missing first. `make check` runs
# what `make test` runs plus the sanitizer builds and a short fuzz run.
JOBS ?= 2
BUILD ?= build
# Where `make install` puts the program (DESTDIR, when given, is put in
# front of it, for staged installs).
PREFIX ?= /usr/local

.PHONY: run test check build setup bench clean fuzz program install package

setup:
	bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS)

run: build
	./$(BUILD)/vantrel-terminal

test:
	bash scripts/run-tests.sh

# What `make test` runs, then the unit tests under AddressSanitizer with
# UndefinedBehaviorSanitizer and LeakSanitizer and under ThreadSanitizer,
# and each fuzz target for FUZZ_SECONDS (default 30).
check:
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/run-tests.sh --check

# The program alone, without the tests and benchmarks, for installing and
# packaging.
program: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) --target vantrel-terminal -j$(JOBS)

# The program, its launcher entry, icons and AppStream description under
# PREFIX (make install PREFIX=$HOME/.local for one user, no root needed
# once the build packages are there).
install: program
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --strip

# A Debian package of the same files under /usr, in $(BUILD)/.
package: program
	cd $(BUILD) && cpack -G DEB

# The benchmarks are left out of the other builds; this one switches them on
# in the build folder and builds them before running.
bench: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_BUILD_BENCH=ON
	cmake --build $(BUILD) -j$(JOBS)
	bash scripts/run-benchmarks.sh

# Fuzzes the SFTP packet codec for FUZZ_SECONDS (default 300); not part of test.
fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz test-output
