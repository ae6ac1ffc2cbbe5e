# make run    install what is missing, build, run the quick-start example
# make test   install what is missing, build, run every test suite
# make bench  build and run the benchmarks (not part of CI)
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# The benchmarks are built only for `make bench`, not by `make test`.
BENCH ?= OFF
# Debug information: full (-g) for builds a developer debugs; the test targets
# build with line tables only (-g1), which still give stack traces with
# lines and compile and link much faster (`make test DEBUG_INFO=full` to keep
# full information in a tree that alternates).
DEBUG_INFO ?= full
test test-cpp test-asan test-python: DEBUG_INFO = lines
# WERROR=ON turns compiler warnings into errors (-DZELKOR_WERROR=ON): the
# test targets build so, and a new warning fails them (and CI); a user's
# `make run` or `make build` only shows it.
WERROR ?= OFF
test test-cpp test-asan test-python test-dask-suite test-fuzz-build: WERROR = ON
# The test targets and `make run` stop when the dashboard's front end cannot be
# built (-DZELKOR_REQUIRE_DASHBOARD=ON), rather than embed a placeholder page;
# `make build` only warns.
REQUIRE_DASHBOARD ?= OFF
run test test-cpp test-asan test-python test-dask-suite: REQUIRE_DASHBOARD = ON
# Every target uses the project's virtual environment, made by scripts/setup.
VENV ?= $(CURDIR)/.venv
PYTHON := $(VENV)/bin/python
CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELKOR_DEBUG_INFO=$(DEBUG_INFO) -DZELKOR_BUILD_BENCH=$(BENCH) -DZELKOR_WERROR=$(WERROR) -DZELKOR_REQUIRE_DASHBOARD=$(REQUIRE_DASHBOARD) -DPython_EXECUTABLE=$(PYTHON) $(CMAKE_FLAGS) >/dev/null

.PHONY: setup build build-asan run test test-cpp test-asan test-python test-dask-suite test-fuzz-build bench clean

setup:
	@ZELKOR_VENV=$(VENV) bash scripts/setup

build: setup
	$(CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS)

# The sanitizer build leaves the Python extension out: its tests run in the normal build.
# It exists for the tests only: line tables only, and unity batches of sixteen files, which
# share the Asio and coroutine instantiations among twice the files (a seventh less CPU for
# the layers). The normal build keeps eight: sixteen moved what the compiler inlines in the
# extension that users run.
build-asan: setup
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELKOR_DEBUG_INFO=lines -DZELKOR_SANITIZE=ON -DZELKOR_UNITY_BATCH=16 -DZELKOR_BUILD_BENCH=OFF -DZELKOR_BUILD_PYTHON=OFF -DZELKOR_WERROR=$(WERROR) -DZELKOR_REQUIRE_DASHBOARD=$(REQUIRE_DASHBOARD) -DPython_EXECUTABLE=$(PYTHON) >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test-cpp: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS)

# The package as the build tree lays it out: python/zelkor with the extension beside it.
test-python: build
	PYTHONPATH=$(abspath $(BUILD))/python $(PYTHON) -m pytest -q tests/python

# A short share of Dask's own tests, through a client and through Dask's
# threaded scheduler; scripts/dask-suite alone runs the full list.
test-dask-suite: build
	PYTHONPATH=$(abspath $(BUILD))/python $(PYTHON) scripts/dask-suite --subset ci --jobs 2

# The libFuzzer targets need clang 19 (scripts/fuzz); where it is installed
# they are built, not run, so that they keep compiling.
test-fuzz-build:
	@if command -v clang++-19 >/dev/null 2>&1 && command -v clang-19 >/dev/null 2>&1; then \
		JOBS=$(JOBS) ZELKOR_WERROR=$(WERROR) bash scripts/fuzz build; \
	else \
		echo "clang++-19 not found: the fuzz targets are not built"; \
	fi

test: test-cpp test-asan test-python test-dask-suite test-fuzz-build

# The quick start needs only the module, not the test binaries.
run: setup
	$(CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS) --target _zelkor
	PYTHONPATH=$(abspath $(BUILD))/python $(PYTHON) examples/quickstart.py

bench:
	@$(MAKE) --no-print-directory build BENCH=ON
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b; done
	@echo "== bench/bench_end_to_end.py"; PYTHONPATH=$(abspath $(BUILD))/python $(PYTHON) bench/bench_end_to_end.py
	@echo "== bench/bench_worker_threads.py"; PYTHONPATH=$(abspath $(BUILD))/python $(PYTHON) bench/bench_worker_threads.py

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-fuzz
