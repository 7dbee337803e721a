# grenlow: the two quick-start commands are `make demo` and `make test`.
.PHONY: all deps build build-asan build-tsan test test-release test-asan test-tsan lint format demo bench clean

JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
ASAN_DIR := build/asan
TSAN_DIR := build/tsan
CMAKE_COMMON := -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

all: build

deps:
	@scripts/install-deps

$(RELEASE_DIR)/build.ninja:
	cmake -S . -B $(RELEASE_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(ASAN_DIR)/build.ninja:
	cmake -S . -B $(ASAN_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DGRENLOW_SANITIZE=address,undefined

$(TSAN_DIR)/build.ninja:
	cmake -S . -B $(TSAN_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGRENLOW_SANITIZE=thread \
	  -DGRENLOW_WERROR=OFF

build: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS)

build-asan: deps $(ASAN_DIR)/build.ninja
	cmake --build $(ASAN_DIR) -j $(JOBS)

# Only what the ThreadSanitizer run needs: the forwarding, session, ICE and
# peer connection tests.
build-tsan: deps $(TSAN_DIR)/build.ninja
	cmake --build $(TSAN_DIR) -j $(JOBS) --target grenlow_forwarding_test grenlow_session_test rtc_ice_test rtc_pc_test

# Every test: lint, the release build (the binary users run, with mimalloc),
# the AddressSanitizer + UndefinedBehaviorSanitizer build, and the
# ThreadSanitizer run of the tests where our threads meet.
test: deps lint test-release test-asan test-tsan

test-release: build
	cd $(RELEASE_DIR) && ctest --output-on-failure -j 2

test-asan: build-asan
	cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j 2 -LE release-only

test-tsan: build-tsan
	cd $(TSAN_DIR) && TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/src/rtc/ice/tsan.supp" \
	  ctest --output-on-failure -L tsan

lint: deps $(RELEASE_DIR)/build.ninja
	scripts/lint $(RELEASE_DIR)

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

demo: build
	scripts/demo $(RELEASE_DIR)

bench: build
	scripts/bench $(RELEASE_DIR)

clean:
	rm -rf build
