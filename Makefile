# The front door: `make` builds, `make test` runs every test, `make install`
# puts bin/vorn and libexec/vorn/esbuild under PREFIX, `make npm` writes the
# npm packages, `make test-arm64` cross-builds for linux-arm64 and runs its
# tests under qemu.
BUILD ?= build
BUILD_ARM64 ?= build-arm64
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build test tsan arm64 test-arm64 install npm example bench fuzz clean

all: build

deps:
	scripts/install-deps

# The stamp is written only after a configure that succeeded: a failed one
# (say, before scripts/install-deps) leaves no cache that the next make
# would take for a configured tree.
CONFIGURED := $(BUILD)/.vorn-configured
$(CONFIGURED):
	@command -v cmake >/dev/null || { echo "cmake is missing: run scripts/install-deps first" >&2; exit 1; }
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) || { rm -f $(BUILD)/CMakeCache.txt; exit 1; }
	@touch $@

build: $(CONFIGURED)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The unit tests under ThreadSanitizer, in a build tree of their own. A race
# report fails its test (the sanitizer's exit status); tsan.supp lists the
# reports suppressed, each with why.
TSAN_BUILD ?= build-tsan
TSAN_CONFIGURED := $(TSAN_BUILD)/.vorn-configured
$(TSAN_CONFIGURED):
	@command -v cmake >/dev/null || { echo "cmake is missing: run scripts/install-deps first" >&2; exit 1; }
	@cmake -S . -B $(TSAN_BUILD) -DVORN_TSAN=ON $(CMAKE_FLAGS) || { rm -f $(TSAN_BUILD)/CMakeCache.txt; exit 1; }
	@touch $@

tsan: $(TSAN_CONFIGURED)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS="suppressions=$(CURDIR)/tsan.supp second_deadlock_stack=1" \
	  ctest --output-on-failure -j $(JOBS) --timeout 300

# linux-arm64, cross-compiled with Debian's toolchain (docs/releases.md).
ARM64_CONFIGURED := $(BUILD_ARM64)/.vorn-configured
$(ARM64_CONFIGURED):
	@command -v aarch64-linux-gnu-g++ >/dev/null || { echo "the arm64 cross compiler is missing: run scripts/install-deps first" >&2; exit 1; }
	@cmake -S . -B $(BUILD_ARM64) -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake $(CMAKE_FLAGS) || { rm -f $(BUILD_ARM64)/CMakeCache.txt; exit 1; }
	@touch $@

arm64: $(ARM64_CONFIGURED)
	cmake --build $(BUILD_ARM64) -j $(JOBS)

test-arm64: arm64
	JOBS=$(JOBS) scripts/test-arm64 $(BUILD_ARM64)

# Installed stripped; the build tree keeps the binary with its debug
# information ($(BUILD)/bin/vorn).
install: build
	cmake --install $(BUILD) --prefix $(PREFIX) --strip

# The npm packages under dist/npm/ (docs/releases.md).
npm:
	scripts/make-npm

# Installs what is missing, builds, scaffolds an example project and serves it.
example:
	scripts/quickstart

bench:
	bench/run

fuzz:
	scripts/fuzz-config

clean:
	rm -rf $(BUILD) $(TSAN_BUILD) $(BUILD_ARM64) dist
