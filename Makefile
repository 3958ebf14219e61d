# What a newcomer types. Every target that builds first installs whatever
# Debian packages are missing (scripts/install-deps.sh is idempotent).
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
TSAN_BUILD ?= build-tsan
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc)

.PHONY: all build deps test test-fast test-asan test-tsan demo bench fuzz package clean

all: build

deps:
	@./scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORLE_SANITIZE=ON -DQUORLE_BUILD_BENCHMARKS=OFF

# Every test, once in the normal build and once under AddressSanitizer +
# UndefinedBehaviorSanitizer (a sanitizer report fails the test).
test: build $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS)
	$(MAKE) test-tsan

# The HTTP tests (server, router, responses, and the exposition handler over
# a real connection) once more under ThreadSanitizer, where the I/O threads,
# the workers and the handlers meet. Only these targets, so it stays cheap;
# a race report fails the run.
TSAN_TESTS = platform/http/http_server_test platform/http/http_server_load_test platform/http/http_mux_test \
	platform/http/http_response_test platform/metrics/metrics_handler_test

$(TSAN_BUILD)/build.ninja:
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORLE_TSAN=ON -DQUORLE_BUILD_BENCHMARKS=OFF

test-tsan: deps $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(notdir $(TSAN_TESTS))
	set -e; for t in $(TSAN_TESTS); do TSAN_OPTIONS=halt_on_error=1 $(TSAN_BUILD)/$$t --gtest_brief=1; done

# Only the normal build, only the unit tests: seconds, for the edit loop.
test-fast: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L unit

# The demo needs only the exporter. Job control (set -m) runs it as the
# terminal's foreground job on its own, so Ctrl-C stops the demo, not make.
demo: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target quorle-exporter
	@set -m 2>/dev/null; ./scripts/demo.sh $(BUILD)

bench: build
	./scripts/bench.sh $(BUILD)

$(FUZZ_BUILD)/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DQUORLE_FUZZ=ON -DQUORLE_BUILD_TESTS=OFF -DQUORLE_BUILD_BENCHMARKS=OFF

# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS.
fuzz: deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	./scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# quorle-exporter_<version>_<arch>.deb (and its -dbgsym) in the repository
# root, built by dpkg-buildpackage from a copy of the tree and checked by lintian.
package: deps
	./scripts/package.sh

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(TSAN_BUILD)
