# Set-up, build and test in one step each: `make demo`, `make test`.
# Lint and format checks, before pushing: `make check`.
# The distribution: `make dist` (sdist and repaired wheels in dist/),
# `make test-dist` (the tests against those wheels, installed in fresh
# environments with the system's OpenMP runtime hidden).
SHELL := /bin/sh

VENV     ?= .venv
VENV312  ?= .venv312
PY313    := $(shell tools/find_python.sh 3.13)
PY312    := $(shell tools/find_python.sh 3.12)
PY       := $(VENV)/bin/python
PY_312   := $(VENV312)/bin/python
PIP_FLAGS := --disable-pip-version-check -q
export CMAKE_BUILD_PARALLEL_LEVEL ?= 2

.PHONY: all check build build312 test test-core test-cpu test-py test-emulated test-sanitize demo bench bench-results dist test-dist clean

all: build

$(VENV)/.ready: requirements-build.txt requirements-test.txt
	@test -n "$(PY313)" || { echo "CPython 3.13 is required" >&2; exit 1; }
	$(PY313) -m venv $(VENV)
	$(PY) -m pip install $(PIP_FLAGS) -r requirements-build.txt -r requirements-test.txt
	touch $@

$(VENV312)/.ready: requirements-build.txt requirements-test.txt
	@test -n "$(PY312)" || { echo "CPython 3.12 is required" >&2; exit 1; }
	$(PY312) -m venv $(VENV312)
	$(PY_312) -m pip install $(PIP_FLAGS) -r requirements-build.txt -r requirements-test.txt
	touch $@

# The linter and formatters, pinned in requirements-check.txt, installed into
# the 3.13 environment without building the modules (the environment is
# created if missing; its build and test requirements come with `make build`).
$(VENV)/.check-ready: requirements-check.txt
	@test -n "$(PY313)" || { echo "CPython 3.13 is required" >&2; exit 1; }
	test -x $(PY) || $(PY313) -m venv $(VENV)
	$(PY) -m pip install $(PIP_FLAGS) -r requirements-check.txt
	touch $@

# ruff's lint and format check over the Python (the files are chosen in
# pyproject.toml), and clang-format in check mode over the C++ of core/,
# cpu/, grid/ and shared/ (style in .clang-format). Formatting in place:
# `$(VENV)/bin/ruff format` and `$(VENV)/bin/clang-format -i` on the same
# files.
CXX_SOURCES = $(shell find core cpu grid shared -name '*.cpp' -o -name '*.hpp' -o -name '*.h' | sort)

check: $(VENV)/.check-ready
	$(VENV)/bin/ruff check
	$(VENV)/bin/ruff format --check
	$(VENV)/bin/clang-format --dry-run --Werror $(CXX_SOURCES)

# Installs the distribution into the 3.13 environment (`make build`) or the
# 3.12 one (`make build312`); each version has its own CMake tree under
# build/<wheel tag>, kept, so rebuilds are incremental. The modules sit in
# site-packages/tarven.ext (see CMakeLists.txt); the distribution's former
# name is removed first, since its copies at the top of site-packages would
# shadow them. These builds carry the fault-injection hooks of the tests
# (TARVEN_TEST_HOOKS); the wheels of `make dist` do not.
DEV_BUILD := --config-settings=cmake.define.TARVEN_TEST_HOOKS=ON

build: $(VENV)/.ready
	$(PY) -m pip uninstall $(PIP_FLAGS) -y tarven-native 2>/dev/null || true
	$(PY) -m pip install $(PIP_FLAGS) --no-build-isolation --no-deps $(DEV_BUILD) .

build312: $(VENV312)/.ready
	$(PY_312) -m pip uninstall $(PIP_FLAGS) -y tarven-native 2>/dev/null || true
	$(PY_312) -m pip install $(PIP_FLAGS) --no-build-isolation --no-deps $(DEV_BUILD) .

# One part of the suite, under CPython 3.13: the scoring core, the CPU
# module, or the package and command line (with the typing checks).
test-core: build
	$(PY) -m pytest -q tests/core

test-cpu: build
	$(PY) -m pytest -q tests/cpu

test-py: build
	$(PY) -m pytest -q tests/tarven tests/test_typing.py

# The SSE4.2 and scalar forms of the scoring sums on emulated processors
# without the wider instruction sets (qemu-x86_64 from qemu-user; several
# minutes, so not part of `make test`).
test-emulated: build
	tools/test_emulated_forms.sh

# The whole suite under the newest and the oldest supported CPython.
test: build build312
	$(PY) -m pytest -q tests
	$(PY_312) -m pytest -q tests

# Both modules built with AddressSanitizer and UndefinedBehaviorSanitizer
# (every finding fatal) in a tree of their own, then the test suites run
# against them: tests/core and tests/cpu under 3.13, tests/cpu under 3.12 with
# the same stable-ABI tarven_cpu. The sanitizer runtimes are preloaded, since
# the interpreter itself is not built with them; Python allocates through
# malloc so that its objects are checked too. Leak detection is off: CPython
# keeps memory alive at exit by design. Tests that lower RLIMIT_AS cannot run
# beside the sanitizer's shadow memory and are deselected. One false report
# is suppressed: pybind11 catching a thread's forced unwind by reference.
# The tarven package's tests (tests/tarven, among them the command line on
# hostile files and a short hypothesis run of it) then run on the sanitized
# modules too (an absolute PYTHONPATH, since some tests change folder), a
# conftest guard checking that they are the ones imported; the tests that
# start dask worker processes (marker `cluster`) are deselected there, since
# every sanitized worker interpreter is slow to start. This adds about three
# minutes.
SAN_DIR  := build/sanitize
SAN_ENV  := LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:abort_on_error=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=$(abspath $(SAN_DIR))/ubsan.supp \
	PYTHONMALLOC=malloc PYTHONPATH=$(SAN_DIR)
SAN_PYTEST := -m pytest -q -p no:cacheprovider -m "not address_space_limit"

test-sanitize: $(VENV)/.ready $(VENV312)/.ready
	PATH="$(abspath $(VENV))/bin:$$PATH" cmake -S . -B $(SAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DTARVEN_SANITIZE=ON -DTARVEN_TEST_HOOKS=ON -DPython_EXECUTABLE="$(abspath $(PY))" \
		-Dpybind11_DIR="$$($(PY) -m pybind11 --cmakedir)"
	PATH="$(abspath $(VENV))/bin:$$PATH" cmake --build $(SAN_DIR)
	printf 'null:pybind11/pybind11.h\n' > $(SAN_DIR)/ubsan.supp
	$(SAN_ENV) $(PY) $(SAN_PYTEST) tests/core tests/cpu
	$(SAN_ENV) $(PY_312) $(SAN_PYTEST) tests/cpu
	$(SAN_ENV) PYTHONPATH=$(abspath $(SAN_DIR)) TARVEN_SANITIZED_DIR=$(abspath $(SAN_DIR)) \
		$(PY) -m pytest -q -p no:cacheprovider -m "not address_space_limit and not cluster" tests/tarven

# The command line on scikit-learn's bundled breast-cancer table, written
# to a CSV under build/demo first; the scores and the heatmap land there too.
demo: build
	$(PY) -m pip install $(PIP_FLAGS) -r requirements-demo.txt
	$(PY) examples/breast_cancer_csv.py build/demo/breast_cancer.csv
	$(PY) -m tarven mine build/demo/breast_cancer.csv --target diagnosis --max-arity 3 \
		--out build/demo/scores.csv --heatmap build/demo/heatmap.png

# The benchmarks write build/bench-results.md; `make bench-results`
# refreshes the tracked bench/results.md (on a quiet machine).
bench: build
	$(PY) -m pip install $(PIP_FLAGS) -r requirements-bench.txt
	$(PY) bench/run_all.py --out build/bench-results.md

bench-results: build
	$(PY) -m pip install $(PIP_FLAGS) -r requirements-bench.txt
	$(PY) bench/run_all.py --out bench/results.md

dist:
	tools/build_dist.sh

test-dist: dist
	tools/test_dist.sh

clean:
	rm -rf build dist $(VENV) $(VENV312)
