# Entry points for people and CI. Everything builds out of tree under build/.
BUILD      ?= build
JOBS       ?= $(shell nproc)
GENERATOR  := $(shell command -v ninja >/dev/null 2>&1 && echo -G Ninja)
FUZZ_SECONDS ?= 60

.PHONY: all bootstrap build play test test-asan test-tsan fuzz bench clean test-windows tiny size

all: build

bootstrap:
	@scripts/bootstrap

$(BUILD)/.configured: CMakeLists.txt
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	@touch $@

build: bootstrap $(BUILD)/.configured
	cmake --build $(BUILD) -j $(JOBS)

play: build
	$(BUILD)/ember play

# Every test: the normal build, then ASan+UBSan, the threaded tests under TSan, and the fuzzers briefly.
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory test-asan test-tsan fuzz

test-asan: bootstrap
	cmake -S . -B $(BUILD)-asan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DEMBER_BENCH=OFF \
	  "-DEMBER_SANITIZE=address;undefined"
	cmake --build $(BUILD)-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(BUILD)-asan --output-on-failure -j $(JOBS)

test-tsan: bootstrap
	cmake -S . -B $(BUILD)-tsan $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEMBER_BENCH=OFF \
	  -DEMBER_SANITIZE=thread
	cmake --build $(BUILD)-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(BUILD)-tsan --output-on-failure -L threaded -j $(JOBS) \
	  --no-tests=ignore

fuzz: bootstrap
	CXX=clang++ cmake -S . -B $(BUILD)-fuzz $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DEMBER_TESTS=OFF -DEMBER_BENCH=OFF -DEMBER_FUZZ=ON "-DEMBER_SANITIZE=address;undefined"
	cmake --build $(BUILD)-fuzz -j $(JOBS)
	scripts/run-fuzzers $(BUILD)-fuzz $(FUZZ_SECONDS)

# The 32-bit Windows build (MinGW-w64), its unit tests under Wine and the end-to-end test of
# ember-player.exe (Xvfb, a PulseAudio null sink); see docs/WINDOWS.md.
test-windows: build
	JOBS=$(JOBS) scripts/test-windows $(BUILD) $(BUILD)-win

# ember-player built for size (scripts/build-tiny, cmake/SizeBuild.cmake): for Windows in
# $(BUILD)-win-tiny (the cross tools from scripts/bootstrap-windows), for Linux in $(BUILD)-tiny.
tiny: build
	scripts/bootstrap-windows
	JOBS=$(JOBS) scripts/build-tiny windows $(BUILD) $(BUILD)-win-tiny
	JOBS=$(JOBS) scripts/build-tiny linux $(BUILD)-tiny

# What the size-built programs are made of.
size: tiny
	scripts/size-report $(BUILD)-win-tiny/ember-player.exe
	scripts/size-report $(BUILD)-tiny/ember-player

bench: build
	$(BUILD)/bench/ember_bench

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan $(BUILD)-fuzz $(BUILD)-win $(BUILD)-win-tiny $(BUILD)-tiny
