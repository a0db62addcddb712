# Thin dispatcher: the work is in CMake and scripts/.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all setup build run demo test check bench cross release fuzz format format-check clean

all: test

setup:
	scripts/install-deps.sh

# Every native target configures $(BUILD) the same way (scripts/configure.sh),
# so moving between them rebuilds nothing.
build:
	scripts/configure.sh $(BUILD)
	cmake --build $(BUILD) -j $(JOBS)

# The programs scripts/demo.sh runs: the dev agent and the fakes it stands
# in front of. The demo builds only these, not the test programs.
DEMO_PROGRAMS = kelvanor-router-dev fake-core fake-provider fake-ipcheck

run: setup
	scripts/configure.sh $(BUILD)
	cmake --build $(BUILD) -j $(JOBS) --target kelvanor-router
	mkdir -p data
	./$(BUILD)/kelvanor-router -data ./data

demo: setup
	scripts/configure.sh $(BUILD)
	cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_PROGRAMS)
	scripts/demo.sh $(BUILD)

test: setup
	scripts/test.sh

# The quick loop while editing: the native build and suite of build/ only.
check: setup
	scripts/check.sh

# The fakes the benchmark runs are built with the tests: group "test" too.
bench:
	scripts/install-deps.sh test bench
	scripts/bench.sh

cross: setup
	scripts/cross.sh

# The static router programs and SHA256SUMS in dist/router-bin/, signed with
# KV_SIGNING_KEY=key.pem (ECDSA P-256); KV_UNSIGNED=1 builds them unsigned
# (tests only).
release:
	scripts/release.sh

fuzz: setup
	scripts/fuzz.sh

# Formats every C and C++ file of the tree in place; format-check (part of
# the test command) fails on a file that clang-format would change.
format:
	scripts/format.sh

format-check:
	scripts/format.sh --check

clean:
	rm -rf build build-*
