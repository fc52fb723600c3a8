# The README's two commands. Everything else is CMake.
BUILD ?= build
JOBS ?= $(shell nproc)
# cmake --build runs make again inside: keep its directory chatter out of the output.
MAKEFLAGS += --no-print-directory

.PHONY: all bootstrap configure build test demo clean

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

demo: build
	@BUILD=$(BUILD) scripts/demo

clean:
	rm -rf $(BUILD)
