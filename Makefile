# Front door: each target installs what it needs, builds the 32-bit module and runs.
PRESET ?= i686
JOBS ?= $(shell nproc)
BUILD := build/$(PRESET)

.PHONY: demo test build bench setup release clean

demo: build
	$(BUILD)/drezinator-host examples/demo/host.lua

test: build
	ctest --preset $(PRESET) -j $(JOBS)

build: setup
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) -j $(JOBS)

# Benchmarks of the release build of the 32-bit module; QUICK=1 only proves that they run.
BENCH_BUILD := build/i686-bench
bench: setup
	cmake --preset i686-bench
	cmake --build --preset i686-bench -j $(JOBS)
	$(BENCH_BUILD)/drezinator-host --module $(BENCH_BUILD)/drezinator.so bench/run.lua \
	  $(BENCH_BUILD) $(if $(QUICK),quick,)

# The shipped module, built in a Debian bullseye root and checked: dist/drezinator.so.
release: setup
	JOBS=$(JOBS) bash scripts/release

setup:
	@bash scripts/setup

clean:
	rm -rf --one-file-system build dist
