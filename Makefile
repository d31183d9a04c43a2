# Front door: each target installs what it needs, builds the 32-bit module and runs.
PRESET ?= i686
JOBS ?= $(shell nproc)
BUILD := build/$(PRESET)

.PHONY: demo test build setup release clean

demo: build
	$(BUILD)/drezinator-host examples/demo/host.lua

test: build
	ctest --preset $(PRESET) -j $(JOBS)

build: setup
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) -j $(JOBS)

# The shipped module, built in a Debian bullseye root and checked: dist/drezinator.so.
release: setup
	JOBS=$(JOBS) bash scripts/release

setup:
	@bash scripts/setup

clean:
	rm -rf --one-file-system build dist
