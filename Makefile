# Entry points for people and CI. The build itself is CMake (see
# CMakePresets.json); these targets install what is missing first.
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory
WERROR ?= OFF

.PHONY: all build test format-check asan-test valgrind-test demo package package-reproducible system-test deps fuzz clean bench bench-smoke

all: build

deps:
	@scripts/install-deps

# Every C++ file as clang-format (.clang-format) would write it.
format-check:
	@scripts/install-deps format
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run -Werror

build: deps
	@cmake --preset default -DCORVANE_WERROR=$(WERROR) >/dev/null
	@cmake --build --preset default -j $(JOBS)

test: build
	@ctest --preset default -j $(JOBS)

asan-test: deps
	@cmake --preset asan -DCORVANE_WERROR=$(WERROR) >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan -j $(JOBS)

# The end-to-end tests with the binary under valgrind memcheck: a memory
# error or a definitely or indirectly lost block fails the test
# (internal/testsupport/process.hpp, tests/valgrind.supp).
valgrind-test: build
	@CORVANE_VALGRIND=1 ctest --preset default -L e2e -j $(JOBS)

# The agent against the local certificate service (see scripts/demo).
demo: deps
	@cmake --preset default -DCORVANE_WERROR=$(WERROR) >/dev/null
	@cmake --build --preset default -j $(JOBS) --target corvane corvane-certsvc
	@scripts/demo

# The Debian packages, build/corvane_1.0.0_amd64.deb and
# build/corvane-dbgsym_1.0.0_amd64.deb: dpkg-buildpackage on a clean copy
# of the tree (packaging/build-package), then their contents and lintian
# (packaging/check-package; any lintian error or warning fails).
package:
	@scripts/install-deps package
	@JOBS=$(JOBS) packaging/build-package build
	@packaging/check-package build

# A second build in another directory gives byte-identical packages.
package-reproducible: package
	@JOBS=$(JOBS) packaging/check-reproducible build

# The packages under a real systemd in a throw-away Debian 12 container
# (needs root; the container's root is cached in
# /var/cache/corvane-system-test, see packaging/system-test).
system-test: package
	@scripts/install-deps system
	@cmake --preset default -DCORVANE_WERROR=$(WERROR) >/dev/null
	@cmake --build --preset default -j $(JOBS) --target corvane-certsvc
	@packaging/system-test build build/corvane-certsvc

# Benchmarks of the agent against curl and the disk's own limits (bench/run):
# an optimised build in build-bench, then one Markdown table on standard
# output, also written to BENCH_OUT when given (make bench
# BENCH_OUT=bench/results.md). bench-smoke runs every step with a few
# entries on the default build and checks only that each step succeeded.
BENCH_OUT ?=
bench: deps
	@cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF -DCORVANE_WERROR=$(WERROR) >/dev/null
	@cmake --build build-bench -j $(JOBS) --target corvane corvane-certsvc
	@bench/run --build build-bench $(if $(BENCH_OUT),--out $(BENCH_OUT))

bench-smoke: build
	@bench/run --smoke --build build

# Every fuzz target for FUZZ_SECONDS each (CI: make fuzz FUZZ_SECONDS=10).
# Needs clang 16, installed here; the other targets never need clang.
FUZZ_SECONDS ?= 60
fuzz:
	@scripts/install-deps fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@fuzz/run build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build build-asan build-fuzz build-bench
