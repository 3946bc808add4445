# The front door: `make` builds, `make test` runs every test, `make install`
# puts bin/vorn and libexec/vorn/esbuild under PREFIX.
BUILD ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build test install example bench fuzz clean

all: build

deps:
	scripts/install-deps

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# Installs what is missing, builds, scaffolds an example project and serves it.
example:
	scripts/quickstart

bench:
	bench/run

fuzz:
	scripts/fuzz-config

clean:
	rm -rf $(BUILD)
