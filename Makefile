# Front door: each target installs what it needs, builds the 32-bit module and runs.
PRESET ?= i686
JOBS ?= $(shell nproc)
BUILD := build/$(PRESET)

.PHONY: demo test build setup clean

demo: build
	$(BUILD)/drezinator-host examples/demo/host.lua

test: build
	ctest --preset $(PRESET) -j $(JOBS)

build: setup
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) -j $(JOBS)

setup:
	@bash scripts/setup

clean:
	rm -rf build
