# SPDX-License-Identifier: GPL-3.0-or-later
# The README's two commands. Everything else is CMake.
BUILD ?= build
JOBS ?= $(shell nproc)
# cmake --build runs make again inside: keep its directory chatter out of the output.
MAKEFLAGS += --no-print-directory

WINDOWS_BUILD ?= build-windows
WINDOWS32_BUILD ?= build-windows32

.PHONY: all bootstrap configure build test test-quick demo install package clean windows windows32 test-windows test-windows32 windows-release arm64 test-arm64 test-asan test-tsan fuzz test-fresh

all: build

# What each target needs installed, as scripts/bootstrap's groups (build for the others); make
# asks once for those of all the targets it is given. make test stands for everything CI runs.
groups_test = all
groups_test-quick = build tests
groups_package = build package
groups_windows = build windows
groups_windows32 = build windows
groups_test-windows = build windows
groups_test-windows32 = build windows
groups_windows-release = build windows
groups_arm64 = build arm64
groups_test-arm64 = build arm64
groups_fuzz = build fuzz
groups_test-fresh = fresh
BOOTSTRAP_GROUPS = $(sort $(foreach goal,$(or $(MAKECMDGOALS),all),$(or $(groups_$(goal)),build)))
bootstrap:
	@scripts/bootstrap $(BOOTSTRAP_GROUPS)

configure: bootstrap
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Several whole-program tests spend most of their time waiting (lock retries, heartbeats),
# so run more tests than there are cores.
test: build
	@cd $(BUILD) && ctest --output-on-failure -j $$(( $(JOBS) * 2 + 2 ))

# The fast part of the suite: everything but the tests labelled slow (about a quarter of a
# minute or more each by design).
test-quick: build
	@cd $(BUILD) && ctest --output-on-failure -j $$(( $(JOBS) * 2 + 2 )) -LE slow

# The suite's library tests (with the fuzz corpora) built with AddressSanitizer and
# UndefinedBehaviorSanitizer, in its own build tree, and of the tests that start the program the
# whole runs of the three small kept units and the file-fault sweeps: the error paths and every
# search under the sanitizers. The other whole-program tests mostly wait on timeouts or repeat
# those runs (demo-sized units, series of kills); beside the sanitized tests on two cores the
# program, at idle priority, starves in them. allocator_may_return_null: the tests of the
# out-of-memory errors need a failed allocation to return null, as malloc does, where the
# sanitizer would end the process.
ASAN_BUILD ?= build-asan
ASAN_E2E ?= ^(Units/ResultFixture\.ResultIsTheKeptOne/(all_kinds|drift|overflow)|Faults\.)
test-asan: bootstrap
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_SANITIZE=address,undefined \
		-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && export ASAN_OPTIONS=allocator_may_return_null=1 && \
		ctest --output-on-failure -j $$(( $(JOBS) * 2 + 2 )) -L unit && \
		ctest --output-on-failure -j $(JOBS) -L e2e -R '$(ASAN_E2E)'

# ThreadSanitizer where the timer thread meets the worker: the runtime's tests and the
# whole-program runs under zvhost (suspend, resume, quit, heartbeats), program and tools built
# with it. Only those targets are built; ctest runs the tests of those programs. No
# suppressions: a report fails the test.
TSAN_BUILD ?= build-tsan
TSAN_TARGETS ?= zelvane zvhost prog_worker prog_platform runtime_test_grelt_api platform_test_threads e2e_test_zvhost e2e_test_zvhost_zelvane
TSAN_TESTS ?= ^(RuntimeTest|StartThread|ThreadSuspension|IdlePriority|ZvhostHelp|ZvhostRun|StoppedHost|ZelvaneUnderHost)\.
test-tsan: bootstrap
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_SANITIZE=thread >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TARGETS)
	@cd $(TSAN_BUILD) && ctest --output-on-failure -j $$(( $(JOBS) * 2 + 2 )) -R '$(TSAN_TESTS)'

# libFuzzer over each parser for FUZZ_SECONDS (clang; the corpus replay in make test needs none).
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
fuzz: bootstrap
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_FUZZ=ON \
		-DZV_SANITIZE=address,undefined >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_workunit fuzz_samples fuzz_state fuzz_init_data fuzz_control
	@BUILD=$(FUZZ_BUILD) FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz

# The demo needs the program and the three tools, not the tests or the benchmarks.
DEMO_TARGETS = zelvane zvgen zvhost zvres
demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	@BUILD=$(BUILD) scripts/demo

# The Windows programs, cross-built with mingw-w64; FFTW for Windows is built once and kept in
# ~/.cache/zelvane (scripts/windows-fftw).
windows: bootstrap
	@prefix=$$(scripts/windows-fftw) && cmake -S . -B $(WINDOWS_BUILD) --no-warn-unused-cli -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DZELV_FFTW_PREFIX=$$prefix >/dev/null
	@cmake --build $(WINDOWS_BUILD) -j $(JOBS)

# The 32-bit Windows programs (large-address-aware; tested under Wine's 32-bit loader).
windows32: bootstrap
	@prefix=$$(ZELV_MINGW_HOST=i686-w64-mingw32 scripts/windows-fftw) && cmake -S . -B $(WINDOWS32_BUILD) \
	  --no-warn-unused-cli -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake \
	  -DZELV_FFTW_PREFIX=$$prefix >/dev/null
	@cmake --build $(WINDOWS32_BUILD) -j $(JOBS)

# The Windows build's tests under Wine, and its bits against the Linux build's.
test-windows: build windows
	@BUILD=$(BUILD) WINDOWS_BUILD=$(WINDOWS_BUILD) JOBS=$(JOBS) scripts/test-windows $(TEST_WINDOWS_FLAGS)

# The 32-bit build's unit tests, kept results and restarts under Wine's 32-bit loader.
test-windows32: build windows32
	@BUILD=$(BUILD) WINDOWS_BUILD=$(WINDOWS32_BUILD) JOBS=$(JOBS) scripts/test-windows --i686 $(TEST_WINDOWS_FLAGS)

# A zip per Windows target in $(RELEASE_DIR), with its SHA-256 sums (scripts/windows-release).
RELEASE_DIR ?= build-release
windows-release: windows windows32
	@scripts/windows-release $(RELEASE_DIR) $(WINDOWS_BUILD) $(WINDOWS32_BUILD)

# The 64-bit ARM Linux programs and tests, cross-built with Debian's aarch64 toolchain and the
# distribution's arm64 FFTW; their tests under qemu-user (scripts/test-arm64).
ARM64_BUILD ?= build-arm64
arm64: bootstrap
	@cmake -S . -B $(ARM64_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake >/dev/null
	@cmake --build $(ARM64_BUILD) -j $(JOBS)

test-arm64: build arm64
	@BUILD=$(BUILD) ARM64_BUILD=$(ARM64_BUILD) JOBS=$(JOBS) scripts/test-arm64 $(TEST_ARM64_FLAGS)

# Into PREFIX (default /usr/local; DESTDIR is honoured as usual).
PREFIX ?= /usr/local
install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package, in $(BUILD): zelvane_VERSION_ARCH.deb.
package: build
	@cd $(BUILD) && cpack -G DEB >/dev/null && ls $$PWD/zelvane_*.deb

# The README's commands on a fresh minimal Debian root (scripts/test-fresh; needs root or sudo):
# make demo and make test-quick, or with FRESH_FLAGS=--full make demo and make test.
test-fresh: bootstrap
	@BUILD=$(BUILD) scripts/test-fresh $(FRESH_FLAGS)

clean:
	rm -rf $(BUILD) $(WINDOWS_BUILD) $(WINDOWS32_BUILD) $(RELEASE_DIR) $(ARM64_BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
