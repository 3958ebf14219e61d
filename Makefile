# What a newcomer types. Every target first installs whatever Debian packages
# its work needs and are missing (scripts/install-deps.sh GROUP..., idempotent).
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
TSAN_BUILD ?= build-tsan
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc)
# Extra ctest arguments for the normal and asan passes: CTEST_ARGS='-R Collector'
CTEST_ARGS ?=
# The Debian release `make package` builds for: bookworm or trixie (empty:
# this machine's; the other one is built in a container of it).
DIST       ?=
DEPS        = ./scripts/install-deps.sh

# ccache (the test group installs it) makes a clean clone on a warm machine
# compile only what changed: paths under the clone are hashed relative to it,
# and not the directory a compile runs in, so every clone of the same tree
# shares the cache (CMake takes the launcher when it configures a build
# directory). The precompiled test header needs the sloppiness. A variable
# set by the caller wins.
ifneq ($(shell command -v ccache),)
export CMAKE_CXX_COMPILER_LAUNCHER ?= ccache
export CMAKE_C_COMPILER_LAUNCHER ?= ccache
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
export CCACHE_SLOPPINESS ?= pch_defines,time_macros,include_file_mtime,include_file_ctime
endif

.PHONY: all build deps test test-phases test-normal test-asan test-tsan test-fast test-releases demo bench fuzz package clean \
	test-normal-run test-sanitizer-builds test-asan-build test-tsan-build test-asan-run test-tsan-run \
	deps-build deps-test deps-bench deps-fuzz deps-package

all: build

# Every group: build demo test package kit containers bench fuzz.
deps:
	@$(DEPS)
deps-build:
	@$(DEPS) build demo
deps-test:
	@$(DEPS) build demo test package
deps-bench:
	@$(DEPS) build bench
deps-fuzz:
	@$(DEPS) build fuzz
deps-package:
	@$(DEPS) build package

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps-build $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORLE_SANITIZE=ON

$(TSAN_BUILD)/build.ninja:
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORLE_TSAN=ON

# Three passes (see DEVELOPERS.md, Tests):
#   normal  every test in the normal build;
#   asan    the C++ tests again under AddressSanitizer + UndefinedBehaviorSanitizer
#           (ctest -LE once: not the tests labelled `once`, which have no C++
#           of ours under test or only repeat wall-clock waits);
#   tsan    the tests in TSAN_TESTS under ThreadSanitizer.
# On 2 cores most of the time is compiling, and the normal pass mostly waits
# on clocks and peers: so the sanitizer builds run beside the normal pass,
# niced, so that the tests keep the CPU they ask for (their output goes to
# make-test.log in each build directory, shown if they fail); then the two
# sanitizer passes run side by side.
#
# At its end `make test` prints the wall time of each phase (the builds,
# each pass, the whole), so that a slow run tells where its time went.
test: deps-test
	@$(cold_note)
	@mkdir -p $(BUILD) && : >$(CURDIR)/$(BUILD)/make-test-times.txt
	@start=$$(date +%s); status=0; \
	$(MAKE) --no-print-directory TIMES=$(CURDIR)/$(BUILD)/make-test-times.txt test-phases || status=$$?; \
	printf '%-30s %5d s\n' 'make test' $$(( $$(date +%s) - start )) >>$(BUILD)/make-test-times.txt; \
	echo "wall time of each phase:"; cat $(BUILD)/make-test-times.txt; exit $$status

test-phases: $(ASAN_BUILD)/build.ninja $(TSAN_BUILD)/build.ninja
	@$(call timed,compile $(BUILD),$(MAKE) --no-print-directory build)
	@$(MAKE) --no-print-directory -j2 test-normal-run test-sanitizer-builds
	@$(MAKE) --no-print-directory -j2 test-asan-run test-tsan-run

# $(call timed,PHASE,COMMAND): runs COMMAND (in a subshell, so a cd stays
# in it); when TIMES names a file, appends PHASE's wall time to it, marked
# when it failed. Keeps COMMAND's exit status.
timed = $(if $(TIMES),echo "== $(1)"; start=$$(date +%s); status=0; ( $(2) ) || status=$$?; \
	printf '%-30s %5d s%s\n' '$(1)' $$(( $$(date +%s) - start )) "$$([ $$status = 0 ] || echo ' (failed)')" >>$(TIMES); \
	exit $$status,$(2))

# Run as root, the package tests boot a container of this machine's Debian
# release, whose root file system is made once and kept (scripts/debian-root.sh).
TEST_CACHE ?= $(or $(QUORLE_TEST_CACHE),/var/cache/quorle-exporter-test)
cold_note = if [ "$$(id -u)" = 0 ] && ! ls $(TEST_CACHE)/$$(. /etc/os-release && echo $$VERSION_CODENAME)-*.tar \
	>/dev/null 2>&1; then echo "first run on this machine: the systemd test also builds a Debian container" \
	"image (about 2 minutes more, once; kept in $(TEST_CACHE))"; fi

# One pass on its own, each building what it needs first.
test-normal: deps-test build
	@$(MAKE) --no-print-directory test-normal-run

test-normal-run:
	@$(call timed,normal pass,cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS))

test-asan: deps-test test-asan-build
	@$(MAKE) --no-print-directory test-asan-run

test-tsan: deps-test test-tsan-build
	@$(MAKE) --no-print-directory test-tsan-run

test-sanitizer-builds: $(ASAN_BUILD)/build.ninja $(TSAN_BUILD)/build.ninja
	@echo "building $(ASAN_BUILD) and $(TSAN_BUILD) beside the normal pass"
	@$(MAKE) --no-print-directory -j1 SANITIZER_BESIDE=1 test-asan-build test-tsan-build
	@echo "built $(ASAN_BUILD) and $(TSAN_BUILD)"

# A sanitizer build $(1) of the targets $(2) (all when empty): in the
# foreground on its own; beside the normal pass (SANITIZER_BESIDE) niced and
# into make-test.log in its build directory, shown if it fails.
sanitizer_build = $(if $(SANITIZER_BESIDE),nice -n 10 cmake --build $(1) -j $(JOBS) $(2) >$(1)/make-test.log 2>&1 \
	|| { tail -n 80 $(1)/make-test.log; exit 1; },cmake --build $(1) -j $(JOBS) $(2))

test-asan-build: $(ASAN_BUILD)/build.ninja
	@$(call timed,compile $(ASAN_BUILD),$(call sanitizer_build,$(ASAN_BUILD)))

test-asan-run:
	@$(call timed,asan pass,cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
		UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS) -LE once $(CTEST_ARGS))

# The HTTP tests (server, router, responses, and the exposition handler over
# a real connection), the collector's shared gather, the handlers' log
# limiter and the service's start-up and stop once more under
# ThreadSanitizer, where the I/O threads, the workers and the handlers meet. Only these targets, so it stays cheap;
# a race report fails the run.
TSAN_TESTS = platform/http/http_server_test platform/http/http_server_load_test platform/http/http_mux_test \
	platform/http/http_response_test platform/metrics/metrics_handler_test collector/collector_test handlers_test \
	service_test

test-tsan-build: $(TSAN_BUILD)/build.ninja
	@$(call timed,compile $(TSAN_BUILD),$(call sanitizer_build,$(TSAN_BUILD),--target $(notdir $(TSAN_TESTS))))

test-tsan-run:
	@$(call timed,tsan pass,for t in $(TSAN_TESTS); do TSAN_OPTIONS=halt_on_error=1 $(TSAN_BUILD)/$$t --gtest_brief=1 || exit 1; done)

# Only the normal build, only the unit tests: seconds, for the edit loop.
test-fast: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L unit

# The demo needs only the exporter. Job control (set -m) runs it as the
# terminal's foreground job on its own, so Ctrl-C stops the demo, not make.
demo: deps-build $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target quorle-exporter
	@set -m 2>/dev/null; ./scripts/demo.sh $(BUILD)

# The benchmarks are declared in the normal build once this has turned them
# on, but only the `benchmarks` target builds them: `make build` and
# `make test` never compile them.
bench: deps-bench $(BUILD)/build.ninja
	cmake -S . -B $(BUILD) -DQUORLE_BUILD_BENCHMARKS=ON
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	./scripts/bench.sh $(BUILD)

$(FUZZ_BUILD)/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DQUORLE_FUZZ=ON -DQUORLE_BUILD_TESTS=OFF

# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS.
fuzz: deps-fuzz $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	./scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# quorle-exporter_<version>_<arch>.deb (and its -dbgsym) in the repository
# root, built by dpkg-buildpackage from a copy of the tree and checked by
# lintian, for this machine's release or DIST=bookworm|trixie.
package: deps-package
	$(if $(DIST),@$(DEPS) containers)
	DIST=$(DIST) ./scripts/package.sh

# The other Debian release, which `make test` leaves out to keep its time:
# its package (and the order of both versions), the Prometheus kit under
# its promtool and amtool, its package under its own systemd, and the
# upgrade of a Debian 12 host to 13 (test/systemd/releases.sh; needs root).
# .ci/run runs it after `make test`; what it builds and fetches is kept.
test-releases: deps-test
	QUORLE_PACKAGE_DIR=$(CURDIR)/$(BUILD)/deb ./test/systemd/releases.sh

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(TSAN_BUILD)
