# Entry points for people and CI. The build itself is CMake (see
# CMakePresets.json); these targets install what is missing first.
JOBS ?= $(shell nproc)
WERROR ?= OFF

.PHONY: all build test asan-test demo deps clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake --preset default -DCORVANE_WERROR=$(WERROR) >/dev/null
	@cmake --build --preset default -j $(JOBS)

test: build
	@ctest --preset default -j $(JOBS)

asan-test: deps
	@cmake --preset asan -DCORVANE_WERROR=$(WERROR) >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan -j $(JOBS)

demo: build
	@./build/corvane -help || true

clean:
	rm -rf build build-asan
