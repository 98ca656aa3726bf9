# The two commands of the README: `make run` and `make test`.
BUILD_DIR ?= build
# The application alone, without tests and their hooks.
APP_BUILD_DIR ?= build-app
JOBS ?= $(shell nproc)
# Release (-O2, no debug information) in both: the same flags as CI, so the compiler cache
# built by one serves the other.
BUILD_TYPE ?= Release
# Benchmarks are built by default (`make bench` runs them, `make bench-short` runs each briefly).
BENCH ?= ON
# Which tests to build and run: all, sdk or app (CI runs the SDK's under the sanitizers).
TESTS ?= all
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test test-under-load bench bench-short clean

all: build

deps:
	@scripts/install-deps

# Status lines are left out; warnings and errors still show.
configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja --log-level=WARNING -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DORV_BUILD_BENCH=$(BENCH) -DORV_TEST_SET=$(TESTS) $(CMAKE_FLAGS)

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: deps
	@cmake -S . -B $(APP_BUILD_DIR) -G Ninja --log-level=WARNING -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DORV_BUILD_TESTS=OFF -DORV_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	@cmake --build $(APP_BUILD_DIR) -j $(JOBS) --target orvanelle
	$(APP_BUILD_DIR)/orvanelle

# The gmediarender peers (GStreamer decoding in their own namespaces) stall when the machine is
# saturated; they run one at a time after the rest.
test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600 -E 'GMediaRender' && \
	  ctest --output-on-failure --timeout 600 -R 'GMediaRender'

# `make test` three times while stress-ng keeps every core busy; each run's result is printed.
test-under-load:
	@BUILD_DIR=$(BUILD_DIR) JOBS=$(JOBS) scripts/test-under-load

bench: BENCH = ON
bench: build
	@scripts/install-bench-deps
	@scripts/run-benches $(BUILD_DIR)

# Every benchmark for a few seconds, figures not judged: that each still runs to its end.
bench-short: BENCH = ON
bench-short: build
	@scripts/install-bench-deps
	@scripts/run-benches --short $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(APP_BUILD_DIR)
