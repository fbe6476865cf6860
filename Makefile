# Thin wrapper over CMake. `make test` is what CI runs.
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
BENCH_BUILD ?= build-bench
PKG_BUILD  ?= build-package
QT_WERROR  ?= OFF
JOBS       ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)
FUZZ_SECONDS ?= 30

.PHONY: all build test asan fuzz bench demo bootstrap clean tidy format-check package

all: build

bootstrap:
	@scripts/bootstrap

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQT_WERROR=$(QT_WERROR) >/dev/null

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQT_WERROR=$(QT_WERROR) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

test: bootstrap
	$(MAKE) build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

asan: bootstrap
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQT_SANITIZE=ON -DQT_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS)

fuzz: bootstrap
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQT_FUZZ=ON -DQT_SANITIZE=ON -DQT_TESTS=OFF -DQT_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@set -e; for t in $(FUZZ_BUILD)/*_fuzz; do \
	  echo "== $$t ($(FUZZ_SECONDS)s)"; \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$(basename $$t); \
	  $$t -max_total_time=$(FUZZ_SECONDS) -max_len=65536 $(FUZZ_BUILD)/corpus/$$(basename $$t) fuzz/seeds/$$(basename $$t) 2>&1 | tail -n 3; \
	done

# Benchmarks build in their own tree, so `make test` keeps its build type.
bench: bootstrap
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DQT_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target quorlin_bench
	$(BENCH_BUILD)/quorlin_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

# Only the two programs, not the tests: a newcomer sees the capture in a minute or two.
demo: bootstrap $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target quorlin-teams quorlin-ingest
	@scripts/demo

# Release build in its own directory, then the Debian package and a tarball of the installed
# tree (macOS: the tarball only), and the source tarball the Homebrew formula builds from.
package: bootstrap
	cmake -S . -B $(PKG_BUILD) -DCMAKE_BUILD_TYPE=Release -DQT_TESTS=OFF -DQT_BENCH=OFF \
	  $(if $(filter Darwin,$(shell uname -s)),,-DCMAKE_INSTALL_PREFIX=/usr)
	cmake --build $(PKG_BUILD) -j $(JOBS)
	cd $(PKG_BUILD) && cpack && cpack --config CPackSourceConfig.cmake

# Static checks beside the compiler's: the short clang-tidy set in .clang-tidy over the shipped
# code, and the formatting rules in .clang-format.
tidy: build
	clang-tidy -p $(BUILD) --quiet $$(git ls-files 'src/*.cpp' | grep -v -e '_macos\.cpp$$')

format-check:
	clang-format --dry-run -Werror $$(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' 'fuzz/*.cpp')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD) $(PKG_BUILD)
