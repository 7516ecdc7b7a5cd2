# The two commands: `make run` builds and starts the app, `make test` builds
# and runs every test. Both install what is missing first.
JOBS ?= 2
BUILD ?= build

.PHONY: run test build setup bench clean fuzz

setup:
	bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS)

run: build
	./$(BUILD)/vantrel-terminal

test:
	bash scripts/run-tests.sh

bench: build
	bash scripts/run-benchmarks.sh

# Fuzzes the SFTP packet codec for FUZZ_SECONDS (default 300); not part of test.
fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz test-output
