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

# Benchmarks of the release build of the 32-bit module (PRESET=x64: of the 64-bit one); QUICK=1
# only proves that they run; ICOUNT=1 gives only the instruction counts (callgrind).
BENCH_PRESET := $(patsubst %-bench,%,$(PRESET))-bench
BENCH_BUILD := build/$(BENCH_PRESET)
bench: setup
	cmake --preset $(BENCH_PRESET)
	cmake --build --preset $(BENCH_PRESET) -j $(JOBS)
	$(if $(ICOUNT),BENCH_ONLY=icount) $(BENCH_BUILD)/drezinator-host \
	  --module $(BENCH_BUILD)/drezinator.so bench/run.lua $(BENCH_BUILD) $(if $(QUICK),quick,)

# The shipped module, built in a Debian bullseye root and checked: dist/drezinator.so.
release: setup
	JOBS=$(JOBS) bash scripts/release

setup:
	@bash scripts/setup

clean:
	rm -rf --one-file-system build dist
