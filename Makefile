# The README's two commands. Everything else is CMake.
BUILD ?= build
JOBS ?= $(shell nproc)
# cmake --build runs make again inside: keep its directory chatter out of the output.
MAKEFLAGS += --no-print-directory

WINDOWS_BUILD ?= build-windows

.PHONY: all bootstrap configure build test test-quick demo install package clean windows test-windows test-asan test-tsan fuzz

all: build

bootstrap:
	@scripts/bootstrap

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

# The demo needs the program and the three tools, not the tests or the benchmarks.
DEMO_TARGETS = zelvane zvgen zvhost zvres
demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	@BUILD=$(BUILD) scripts/demo

# The Windows programs, cross-built with mingw-w64; FFTW for Windows is built once and kept in
# ~/.cache/zelvane (scripts/windows-fftw).
windows: bootstrap
	@prefix=$$(scripts/windows-fftw) && cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DZELV_FFTW_PREFIX=$$prefix >/dev/null
	@cmake --build $(WINDOWS_BUILD) -j $(JOBS)

# The Windows build's tests under Wine, and its bits against the Linux build's.
test-windows: build windows
	@BUILD=$(BUILD) WINDOWS_BUILD=$(WINDOWS_BUILD) JOBS=$(JOBS) scripts/test-windows

# Into PREFIX (default /usr/local; DESTDIR is honoured as usual).
PREFIX ?= /usr/local
install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package, in $(BUILD): zelvane_VERSION_ARCH.deb.
package: build
	@cd $(BUILD) && cpack -G DEB >/dev/null && ls $$PWD/zelvane_*.deb

clean:
	rm -rf $(BUILD) $(WINDOWS_BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
