# Entry points for people and CI. Everything builds out of tree under build/.
BUILD      ?= build
JOBS       ?= $(shell nproc)
GENERATOR  := $(shell command -v ninja >/dev/null 2>&1 && echo -G Ninja)

.PHONY: all bootstrap build play test test-asan test-tsan fuzz fuzz-build fuzz-long bench clean test-windows install web serve tiny size pictures

all: build

bootstrap:
	@scripts/bootstrap

# Warnings in src/ are errors in every build configured here (EMBER_WERROR); CI runs these.
$(BUILD)/.configured: CMakeLists.txt Makefile
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEMBER_WERROR=ON
	@touch $@

build: bootstrap $(BUILD)/.configured
	cmake --build $(BUILD) -j $(JOBS)

# SONG=my.toml builds the programs with that song embedded (and plays it); an edit to it rebuilds
# them. Without SONG the embedded song is songs/ember.toml again.
play: bootstrap $(BUILD)/.configured
	cmake -S . -B $(BUILD) -DEMBER_SONG_SOURCE=$(abspath $(or $(SONG),songs/ember.toml)) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	$(BUILD)/ember play

# The web site (docs/WEB.md): WebAssembly engine, player and sound editor, built into
# $(BUILD)/web/site; `make serve` serves it on 127.0.0.1 (PORT=0 takes a free port).
PORT ?= 8000
web: bootstrap $(BUILD)/.configured
	cmake --build $(BUILD) -j $(JOBS) --target web web_npm

serve: web
	node web/serve.mjs $(BUILD)/web/site $(PORT)

# Every test: the normal build, then ASan+UBSan, the threaded tests under TSan, and the fuzzers briefly.
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory test-asan test-tsan fuzz

test-asan: bootstrap
	cmake -S . -B $(BUILD)-asan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DEMBER_BENCH=OFF \
	  -DEMBER_WERROR=ON "-DEMBER_SANITIZE=address;undefined"
	cmake --build $(BUILD)-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(BUILD)-asan --output-on-failure -j $(JOBS)

test-tsan: bootstrap
	cmake -S . -B $(BUILD)-tsan $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEMBER_BENCH=OFF \
	  -DEMBER_WERROR=ON -DEMBER_SANITIZE=thread
	cmake --build $(BUILD)-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(BUILD)-tsan --output-on-failure -L threaded -j $(JOBS) \
	  --no-tests=ignore

fuzz-build: bootstrap
	CXX=clang++ cmake -S . -B $(BUILD)-fuzz $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DEMBER_TESTS=OFF -DEMBER_BENCH=OFF -DEMBER_FUZZ=ON -DEMBER_WERROR=ON \
	  "-DEMBER_SANITIZE=address;undefined"
	cmake --build $(BUILD)-fuzz -j $(JOBS)

# Each target for a minute (FUZZ_SECONDS), seeded from fuzz/corpus, which stays as it is.
fuzz: fuzz-build
	scripts/run-fuzzers $(BUILD)-fuzz $(or $(FUZZ_SECONDS),60)

# Each target for an hour (FUZZ_SECONDS), all at once (FUZZ_JOBS), niced; what they find is
# minimised into fuzz/corpus. Fails on any finding.
fuzz-long: fuzz-build
	scripts/run-fuzzers --keep -j $(or $(FUZZ_JOBS),0) $(BUILD)-fuzz $(or $(FUZZ_SECONDS),3600)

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

# The LV2 instrument into PREFIX/lib/lv2 and into ~/.lv2, where every LV2 host looks.
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)
	mkdir -p $(HOME)/.lv2
	rm -rf $(HOME)/.lv2/ember.lv2.new && cp -r $(BUILD)/lv2/ember.lv2 $(HOME)/.lv2/ember.lv2.new
	rm -rf $(HOME)/.lv2/ember.lv2 && mv $(HOME)/.lv2/ember.lv2.new $(HOME)/.lv2/ember.lv2

# The pictures in docs/, taken afresh by their tests from the programs as they are.
pictures: build
	ctest --test-dir $(BUILD) --output-on-failure -R 'NoticePictureForTheDocs|web.pages'
	cp $(BUILD)/pictures/*.png docs/

bench: build
	$(BUILD)/bench/ember_bench

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan $(BUILD)-fuzz $(BUILD)-win $(BUILD)-win-tiny $(BUILD)-tiny
