# Set-up, build and test in one place. `make demo` and `make test` work on a
# fresh machine: they install what is missing, create .venv and build.

SHELL := /bin/bash
VENV := .venv
BUILD := build
PY := $(VENV)/bin/python
APT_PACKAGES := libgtest-dev
PIP_PACKAGES := 'pybind11>=3' scikit-build-core cmake ninja nlohmann-json pytest numpy orjson jieba snownlp langchain-core langchain-tests scikit-learn mypy pyright 'ray[data]' typing_extensions

# ccache, when the machine has it, shares compiled objects between build trees.
CCACHE_FLAG := $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
export CCACHE_BASEDIR := $(CURDIR)

.PHONY: all demo test build deps venv ctest pytest sanitize fuzz clean bench-snapshot fault crash-loop fuzz-deps tsan

all: build

deps:
	@missing=""; for p in $(APT_PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
	  $$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

$(VENV)/.ready: Makefile
	py=$$(scripts/find-python) && $$py -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q $(PIP_PACKAGES)
	touch $@

venv: $(VENV)/.ready

build: deps venv
	$(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DTESK_BUILD_TESTS=ON -DTESK_WERROR=ON -DPython_EXECUTABLE=$(abspath $(PY)) $(CCACHE_FLAG) \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) >/dev/null
	$(VENV)/bin/cmake --build $(BUILD) -j2

ctest: build
	$(VENV)/bin/ctest --test-dir $(BUILD) --output-on-failure -j2

pytest: build
	PYTHONPATH=$(BUILD)/python $(PY) -m pytest -q python/tests

test: ctest pytest

demo: build
	PYTHONPATH=$(BUILD)/python $(PY) examples/quickstart.py
	PYTHONPATH=$(BUILD)/python $(PY) examples/hybrid_docstrings.py
	PYTHONPATH=$(BUILD)/python $(PY) examples/image_similarity.py

sanitize: deps venv
	$(VENV)/bin/cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESK_BUILD_TESTS=ON \
	  -DTESK_BUILD_PYTHON=OFF -DTESK_SANITIZE=ON -DPython_EXECUTABLE=$(abspath $(PY)) -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) >/dev/null
	$(VENV)/bin/cmake --build build-asan -j2
	$(VENV)/bin/ctest --test-dir build-asan --output-on-failure -j2

# ThreadSanitizer over the engine and the tests that run threads (the
# concurrency stress test, statistics, concurrent checkpoints).
tsan: deps venv
	$(VENV)/bin/cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESK_BUILD_TESTS=ON \
	  -DTESK_BUILD_PYTHON=OFF -DTESK_TSAN=ON -DPython_EXECUTABLE=$(abspath $(PY)) $(CCACHE_FLAG) \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) >/dev/null
	$(VENV)/bin/cmake --build build-tsan -j2 --target tesk_core_tests
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(VENV)/bin/ctest --test-dir build-tsan --output-on-failure -j2

# Fails every file system call of the durable paths in turn (EIO, ENOSPC,
# short writes) and checks that nothing acknowledged is lost.
fault: build
	$(BUILD)/core/tesk_core_tests --gtest_filter='FaultInjection.*'

# Kills a writer at random moments and checks every acknowledged write:
#   make crash-loop [TRIALS=1000]
TRIALS ?= 20
crash-loop: build
	PYTHONPATH=$(BUILD)/python $(PY) scripts/crash_loop.py --trials $(TRIALS)

# Snapshot write/load against orjson (a benchmark, not a test).
bench-snapshot: deps venv
	$(VENV)/bin/cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESK_BUILD_BENCH=ON \
	  -DTESK_BUILD_PYTHON=OFF -DPython_EXECUTABLE=$(abspath $(PY)) -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) >/dev/null
	$(VENV)/bin/cmake --build build-bench -j2 --target tesk_bench_snapshot
	$(PY) bench/snapshot.py build-bench

# libFuzzer targets, built with clang (ASan + UBSan) on the engine sources:
#   make fuzz [FUZZ=filter] [FUZZ_SECONDS=300] [FUZZ_RUNS=10000000] [FUZZ_OPTS="-fork=2"]
# Targets: $(FUZZ_TARGETS). New inputs go to build-fuzz/corpus/$(FUZZ);
# seeds are read from core/fuzz/corpus/$(FUZZ); a crash leaves its input in
# build-fuzz/. The run stops after FUZZ_SECONDS or FUZZ_RUNS executions.
# FUZZ_OPTS goes to libFuzzer as it stands: "-fork=2" runs two jobs at once
# (the executions of all jobs count towards FUZZ_RUNS), "-entropic=0" spares
# the per-input feature bookkeeping that slows targets with many features.
FUZZ ?= filter
FUZZ_SECONDS ?= 60
FUZZ_RUNS ?= -1
FUZZ_OPTS ?=
FUZZ_CXX ?= clang++
FUZZ_TARGETS := $(patsubst core/fuzz/%_fuzz.cpp,%,$(wildcard core/fuzz/*_fuzz.cpp))
NLOHMANN_INCLUDE = $(shell $(PY) -c 'import nlohmann_json; print(nlohmann_json.get_include())' 2>/dev/null)
FUZZ_FLAGS = -std=c++20 -O1 -g -fno-omit-frame-pointer -ffp-contract=off \
  -fsanitize=address,undefined -fno-sanitize-recover=undefined -Icore/include \
  $(if $(NLOHMANN_INCLUDE),-isystem $(NLOHMANN_INCLUDE))
# The engine is compiled once into objects every target links; the AVX2
# kernels need their own flag.
FUZZ_AVX2_SOURCES := $(shell find core/src -name '*_avx2.cpp')
FUZZ_CORE_SOURCES := $(filter-out $(FUZZ_AVX2_SOURCES),$(shell find core/src -name '*.cpp'))
FUZZ_CORE_OBJECTS := $(patsubst core/src/%.cpp,build-fuzz/obj/%.o,$(FUZZ_CORE_SOURCES)) \
  $(patsubst core/src/%.cpp,build-fuzz/obj/%.o,$(FUZZ_AVX2_SOURCES))

# Kept between runs: every target links them.
.PRECIOUS: build-fuzz/obj/%.o
build-fuzz/obj/%_avx2.o: core/src/%_avx2.cpp
	@mkdir -p $(dir $@)
	$(FUZZ_CXX) $(FUZZ_FLAGS) -fsanitize=fuzzer-no-link -mavx2 -MMD -c $< -o $@
build-fuzz/obj/%.o: core/src/%.cpp
	@mkdir -p $(dir $@)
	$(FUZZ_CXX) $(FUZZ_FLAGS) -fsanitize=fuzzer-no-link -MMD -c $< -o $@
build-fuzz/%_fuzz: core/fuzz/%_fuzz.cpp $(FUZZ_CORE_OBJECTS) $(wildcard core/fuzz/*.h)
	$(FUZZ_CXX) $(FUZZ_FLAGS) -fsanitize=fuzzer $< $(FUZZ_CORE_OBJECTS) -o $@
-include $(shell find build-fuzz/obj -name '*.d' 2>/dev/null)

fuzz-deps: deps venv
	@command -v $(FUZZ_CXX) >/dev/null || { \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
	  $$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang; }

fuzz: fuzz-deps
	@[ -f core/fuzz/$(FUZZ)_fuzz.cpp ] || { echo "unknown FUZZ=$(FUZZ); targets: $(FUZZ_TARGETS)"; exit 1; }
	$(MAKE) -j2 build-fuzz/$(FUZZ)_fuzz
	mkdir -p build-fuzz/corpus/$(FUZZ)
	build-fuzz/$(FUZZ)_fuzz -max_total_time=$(FUZZ_SECONDS) -runs=$(FUZZ_RUNS) -print_final_stats=1 $(FUZZ_OPTS) \
	  -artifact_prefix=build-fuzz/ $(if $(wildcard core/fuzz/$(FUZZ).dict),-dict=core/fuzz/$(FUZZ).dict) \
	  build-fuzz/corpus/$(FUZZ) core/fuzz/corpus/$(FUZZ)

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz build-bench
