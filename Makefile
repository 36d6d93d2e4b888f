# Thin wrapper over CMake and CTest; see README.md.
#   make        build (release, with debug info) into build/release
#   make check  install what is missing, run every test under ASan+UBSan, the tests that
#               use threads under ThreadSanitizer, each fuzzer briefly, then build the
#               release with warnings as errors
#   make tsan   only the ThreadSanitizer pass (clang), in build/tsan
#   make fuzz-smoke  only the fuzzers' short run (clang), in build/fuzz
#   make soak   drive the release plug-in through 10^6 frames of faults and restarts
#   make run    capture 10 seconds of 720p H.264 from the simulated camera to capture.mp4
#               (replacing the capture.mp4 of the run before)
#   make docs   the HTML reference of the installed headers (Doxygen, warnings as errors)
#               in build/release/docs/html
#   make install PREFIX=DIR, make uninstall
#               install the release build under DIR (default /usr/local), and remove what
#               that install put there
#   make check-cross ARCH=arm64|armhf
#               build everything for the device's processor with Debian's cross
#               compilers against a sysroot of Debian's packages (made once, in
#               ~/.cache/ryx-reader), and run every test under qemu-user
#
# FFMPEG_PREFIX=DIR builds and tests against the FFmpeg installed under DIR (see
# scripts/build-ffmpeg), in build trees of their own: build/<DIR's name>/...

FFMPEG_PREFIX ?=
BUILD    ?= build$(if $(FFMPEG_PREFIX),/$(notdir $(abspath $(FFMPEG_PREFIX))))
FFMPEG_CMAKE = $(if $(FFMPEG_PREFIX),-DFFMPEG_PREFIX=$(abspath $(FFMPEG_PREFIX)))
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE    ?= cmake
GENERATOR = -G Ninja
FUZZ_SECONDS ?= 5
SOAK_FRAMES ?= 1000000

.PHONY: all build check run bootstrap asan tsan release clean fuzz-smoke soak check-cross \
	configure-release docs install uninstall

all: build

configure-release:
	@test -f $(BUILD)/release/build.ninja || $(CMAKE) -S . -B $(BUILD)/release $(GENERATOR) \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo -DRYX_READER_WERROR=ON $(FFMPEG_CMAKE)

build: configure-release
	$(CMAKE) --build $(BUILD)/release -j $(JOBS)

docs: bootstrap configure-release
	$(CMAKE) --build $(BUILD)/release --target docs

PREFIX ?= /usr/local
install: build
	$(CMAKE) --install $(BUILD)/release --prefix $(PREFIX)

uninstall:
	$(CMAKE) --build $(BUILD)/release --target uninstall

bootstrap:
	@scripts/bootstrap

asan: bootstrap
	@test -f $(BUILD)/asan/build.ninja || $(CMAKE) -S . -B $(BUILD)/asan $(GENERATOR) \
		-DCMAKE_BUILD_TYPE=Debug -DRYX_READER_SANITIZE=ON $(FFMPEG_CMAKE)
	$(CMAKE) --build $(BUILD)/asan -j $(JOBS)

# ThreadSanitizer cannot share a process with ASan, so it gets a clang tree of its own, in
# which only the tests labelled "threads" are built and run.
tsan: bootstrap
	@test -f $(BUILD)/tsan/build.ninja || CC=clang CXX=clang++ $(CMAKE) -S . -B $(BUILD)/tsan \
		$(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DRYX_READER_TSAN=ON $(FFMPEG_CMAKE)
	$(CMAKE) --build $(BUILD)/tsan --target thread-tests -j $(JOBS)
	ctest --test-dir $(BUILD)/tsan -L threads --output-on-failure -j $(JOBS)

check: asan
	ctest --test-dir $(BUILD)/asan --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory tsan
	$(MAKE) --no-print-directory fuzz-smoke
	$(MAKE) --no-print-directory build

# The device's processors. The sysroot's path is part of the build tree's cache, so a tree
# is configured once; a moved sysroot needs `make clean`.
ARCH ?= arm64
check-cross:
	@case "$(ARCH)" in arm64|armhf) ;; *) echo "check-cross: ARCH=arm64 or ARCH=armhf" >&2; exit 2;; esac
	@scripts/bootstrap --cross $(ARCH)
	@sysroot=$$(scripts/cross-sysroot $(ARCH)) && \
	{ test -f $(BUILD)/cross-$(ARCH)/build.ninja || $(CMAKE) -S . -B $(BUILD)/cross-$(ARCH) \
		$(GENERATOR) -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/$(ARCH).cmake \
		-DCMAKE_SYSROOT="$$sysroot" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRYX_READER_WERROR=ON; }
	$(CMAKE) --build $(BUILD)/cross-$(ARCH) -j $(JOBS)
	ctest --test-dir $(BUILD)/cross-$(ARCH) --output-on-failure -j $(JOBS)

# Every libFuzzer harness for FUZZ_SECONDS on its seeds, in a clang build of its own.
fuzz-smoke: bootstrap
	@command -v clang >/dev/null && command -v clang++ >/dev/null || \
		{ echo "fuzz-smoke: needs clang and clang++ (Debian: clang libclang-rt-14-dev)" >&2; exit 1; }
	@test -f $(BUILD)/fuzz/build.ninja || CC=clang CXX=clang++ $(CMAKE) -S . -B $(BUILD)/fuzz \
		$(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRYX_READER_FUZZ=ON $(FFMPEG_CMAKE)
	$(CMAKE) --build $(BUILD)/fuzz -j $(JOBS) --target fuzzers
	JOBS=$(JOBS) tests/fuzz/smoke $(BUILD)/fuzz $(FUZZ_SECONDS)

soak: bootstrap build
	$(BUILD)/release/tests/soak/ryx-soak --frames $(SOAK_FRAMES)

run: bootstrap build
	$(BUILD)/release/tools/ryx-capture/ryx-capture -y -o capture.mp4 --duration 10 \
		--options 'videocodec=h264&resolution=1280x720&fps=30'

clean:
	rm -rf $(BUILD)

# make bench: build the release, then time the frame path, the dispatch and a recorder's
# load through ryx-capture with ryx-bench
# (BENCH_ARGS=--quick for a rough look, BENCH_ARGS=--help for what else it takes).
BENCH_ARGS ?=
.PHONY: bench
bench: bootstrap build
	$(BUILD)/release/tests/bench/ryx-bench $(BENCH_ARGS)
