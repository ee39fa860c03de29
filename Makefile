# The two commands: `make run` and `make test`. Everything else is a helper.
SHELL := /bin/bash
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

BUILD      := build
BUILD_ASAN := build-asan
BUILD_TSAN := build-tsan
BUILD_BENCH := build-bench
BUILD_FUZZ := build-fuzz

# Sanitizer settings: fontconfig/Xlib/Tcl/Tk leak reports are suppressed by library name.
export ASAN_OPTIONS ?= detect_leaks=1:abort_on_error=0
export LSAN_OPTIONS ?= suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS ?= halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp

.PHONY: run test deps build package test-main test-package test-asan test-tsan test-fuzz fuzz fuzz-build soak bench screenshots clean

deps:
	@scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBREL_WERROR=ON $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target nimbrel
	./$(BUILD)/nimbrel

test: test-main test-package test-asan test-tsan test-fuzz

test-main: build
	xvfb-run -a -s "-screen 0 1600x1000x24" ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The Debian package: build/nimbrel_{version}_{arch}.deb (CPack, packaging/).
package: build
	cmake --build $(BUILD) -j $(JOBS) --target package

# The package checked (contents, control fields, lintian, desktop entry, metainfo) and, as
# root, installed, started, upgraded and removed again: tests/package/check_package.sh.
test-package: package
	tests/package/check_package.sh $(BUILD)

test-asan: deps
	cmake -S . -B $(BUILD_ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNIMBREL_WERROR=ON \
	  -DNIMBREL_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	xvfb-run -a -s "-screen 0 1600x1000x24" ctest --test-dir $(BUILD_ASAN) --output-on-failure -j $(JOBS)

# ThreadSanitizer over the whole suite, display included: posts from workers, the monitor
# engine's listeners and the background tasks meet the Tk thread there (measured on 2 cores:
# ~2.5 min for the run, ~4.5 min for the build). One suppression (tests/tsan.supp): fontconfig,
# which pango starts on a thread of its own. Tcl and Tk need none; suppressing them by library
# name (race:libtcl) would also hide the races our own code causes inside them.
test-tsan: deps
	cmake -S . -B $(BUILD_TSAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNIMBREL_WERROR=ON \
	  -DNIMBREL_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build $(BUILD_TSAN) -j $(JOBS)
	xvfb-run -a -s "-screen 0 1600x1000x24" ctest --test-dir $(BUILD_TSAN) --output-on-failure -j $(JOBS)

# The fuzz targets (clang's libFuzzer, with ASan + UBSan) in their own tree: fuzz/.
fuzz-build: deps
	cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBREL_WERROR=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DNIMBREL_BUILD_FUZZ=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD_FUZZ) -j $(JOBS)

# A real fuzzing run: each target for FUZZ_SECONDS (10 minutes), two at a time.
FUZZ_SECONDS ?= 600
fuzz: fuzz-build
	FUZZ_JOBS=$(or $(FUZZ_JOBS),2) fuzz/run.sh $(BUILD_FUZZ) $(FUZZ_SECONDS)

# In `make test`: a few seconds per target over the seed corpus, so that a regression of a
# property the fuzzers check shows at once.
test-fuzz: fuzz-build
	FUZZ_JOBS=$(JOBS) FUZZ_CORPUS=short-run fuzz/run.sh $(BUILD_FUZZ) 5

bench: deps
	cmake -S . -B $(BUILD_BENCH) -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBREL_BUILD_TESTS=OFF \
	  -DNIMBREL_BUILD_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD_BENCH) -j $(JOBS)
	@for b in $(BUILD_BENCH)/bench/bench_*; do echo "== $$b"; xvfb-run -a $$b; done

# The soak (a tool, not in `make test`): the application under Xvfb with 1,000 devices
# collected every second for SOAK_MINUTES (30) while the pages are walked; prints a table of
# memory, threads, descriptors, Tcl commands and images, database and WAL sizes.
SOAK_MINUTES ?= 30
soak: build
	SOAK_MINUTES=$(SOAK_MINUTES) SOAK_CONSOLE_LOG=$(CURDIR)/$(BUILD)/soak-console.log \
	  xvfb-run -a -s "-screen 0 1600x1000x24" ./$(BUILD)/tests/nimbrel_soak

screenshots: build
	xvfb-run -a -s "-screen 0 1600x1000x24" ./$(BUILD)/tests/nimbrel_screenshots

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_TSAN) $(BUILD_BENCH) $(BUILD_FUZZ)
