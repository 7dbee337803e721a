# grenlow: the two quick-start commands are `make demo` and `make test`.
.PHONY: all deps deps-build deps-web test-fresh-root build package demo-web test-loss test-pool-idle bench-pool bench-wan soak build-asan build-tsan build-fuzz test test-release test-asan test-tsan test-fuzz fuzz lint format demo bench clean

JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
ASAN_DIR := build/asan
TSAN_DIR := build/tsan
FUZZ_DIR := build/fuzz
CMAKE_COMMON := -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

all: build

# Every package the tests, lint, fuzzing, packaging and benchmarks need.
# Each target installs only its own profile: build and package the
# "build" one, demo "demo", demo-web "web", the rest "test".
deps:
	@scripts/install-deps test

deps-build:
	@scripts/install-deps build

deps-web:
	@scripts/install-deps web

$(RELEASE_DIR)/build.ninja:
	cmake -S . -B $(RELEASE_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(ASAN_DIR)/build.ninja:
	cmake -S . -B $(ASAN_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DGRENLOW_SANITIZE=address,undefined

$(TSAN_DIR)/build.ninja:
	cmake -S . -B $(TSAN_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGRENLOW_SANITIZE=thread \
	  -DGRENLOW_WERROR=OFF

build: deps-build $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS)

build-asan: deps $(ASAN_DIR)/build.ninja
	cmake --build $(ASAN_DIR) -j $(JOBS)

# Only what the ThreadSanitizer run needs: the forwarding, session, ICE,
# SCTP, peer connection and relay tests, and the three programs for the
# overload and relay black-box tests.
build-tsan: deps $(TSAN_DIR)/build.ninja
	cmake --build $(TSAN_DIR) -j $(JOBS) --target grenlow_forwarding_test grenlow_session_test rtc_ice_test rtc_sctp_test \
	  rtc_pc_test relay_test grenlow grenlow-offer grenlow-relay

# The libFuzzer targets (fuzz/): clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, -O1 with assertions on.
FUZZ_TARGETS := fuzz_config fuzz_offer_text fuzz_envelope fuzz_sdp fuzz_candidate fuzz_dcep fuzz_receive_path \
  fuzz_relay_config fuzz_relay_pairing fuzz_relay_forwarded
FUZZ_SECONDS ?= 600
FUZZ_RUNS ?= 20000
# The receive path goes through threads and real handshakes: under a thousand a second.
FUZZ_RECEIVE_RUNS ?= 4000

$(FUZZ_DIR)/build.ninja:
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
	  -DGRENLOW_SANITIZE=address,undefined -DGRENLOW_FUZZ=ON

build-fuzz: deps $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target $(FUZZ_TARGETS)

# Every test: lint, the release build (the binary users run, with mimalloc),
# the AddressSanitizer + UndefinedBehaviorSanitizer build, the
# ThreadSanitizer run of the tests where our threads meet, and each fuzz
# target on its seeds for FUZZ_RUNS executions.
test: deps lint test-release test-asan test-tsan test-fuzz

# The release run includes the package tests, so the package is built first.
test-release: deps package
	cd $(RELEASE_DIR) && ctest --output-on-failure -j 2

test-asan: build-asan
	cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j 2 -LE release-only

test-tsan: build-tsan
	cd $(TSAN_DIR) && TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/src/rtc/ice/tsan.supp" \
	  ctest --output-on-failure -L tsan

# Each fuzz target FUZZ_RUNS executions from its checked-in seeds (fixed seed).
test-fuzz: build-fuzz
	FUZZ_RUNS=$(FUZZ_RUNS) FUZZ_RUNS_fuzz_receive_path=$(FUZZ_RECEIVE_RUNS) FUZZ_TARGETS="$(FUZZ_TARGETS)" \
	  fuzz/run-fuzz $(FUZZ_DIR) short

# Each fuzz target FUZZ_SECONDS seconds, two at a time; what they learn stays
# in build/fuzz/fuzz/corpus, the executions so far in build/fuzz/fuzz/executions.
fuzz: build-fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_TARGETS="$(FUZZ_TARGETS)" fuzz/run-fuzz $(FUZZ_DIR) long

lint: deps $(RELEASE_DIR)/build.ninja
	scripts/lint $(RELEASE_DIR)

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

# Only what the demo runs: the build packages, python3 and iproute2; then
# grenlow and grenlow-offer, not the tests.
demo:
	@scripts/install-deps demo
	$(MAKE) $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target grenlow grenlow-offer
	scripts/demo $(RELEASE_DIR)

BENCH_ARGS ?=
SOAK_MINUTES ?= 30

# grenlow beside pion and libdatachannel answerers (root; not part of make test).
bench: deps build
	scripts/bench $(RELEASE_DIR) $(BENCH_ARGS)

# Sessions through a relay and a pool on one path (root), and what a waiting
# pool costs; docs/serving-many-users.md shows the figures.
bench-pool: build
	/usr/bin/python3 bench/pool_setup.py $(RELEASE_DIR) --sessions 16 --waiting 4
	/usr/bin/python3 bench/pool_idle.py $(RELEASE_DIR) --waiting 4 --seconds 60

# The WAN profile: grenlow, pion and libdatachannel answerers behind one
# offerer on delayed lossy paths, round trips 20-200 ms x loss 0-10 % each
# way (root; about 45 minutes; bench/results/wan.md and wan.png).
WAN_ARGS ?=
bench-wan: deps build
	/usr/bin/python3 bench/wan.py $(RELEASE_DIR) $(WAN_ARGS)

# One grenlow tunnel at 500/s for SOAK_MINUTES minutes (root); exit status 0 = pass.
soak: deps build
	scripts/soak $(RELEASE_DIR) --minutes $(SOAK_MINUTES)

# Every case of the loss tests, the 20 % and 50 % ones included (20 % falls
# short in about one run in ten and 50 % does not come up: libnice 0.1.21
# revokes consent 10 s after the last answered consent request, so make test
# runs only the 5 % and 2 Mbit/s cases), and 20 % loss against every other
# stack (make test runs 5 %; at 20 % the direction our stack sends still
# stalls in some runs, towards pion in about a third). Both run; the
# status says whether either failed.
test-loss: deps build
	status=0; \
	GRENLOW_BIN=$(RELEASE_DIR)/src/bin/grenlow/grenlow GRENLOW_OFFER_BIN=$(RELEASE_DIR)/src/bin/grenlow-offer/grenlow-offer \
	  /usr/bin/python3 tests/reliability/test_loss.py -v || status=1; \
	GRENLOW_BIN=$(RELEASE_DIR)/src/bin/grenlow/grenlow GRENLOW_OFFER_BIN=$(RELEASE_DIR)/src/bin/grenlow-offer/grenlow-offer \
	  GRENLOW_WAN_FULL=1 /usr/bin/python3 tests/reliability/test_wan.py -v || status=1; \
	GRENLOW_OFFER_BIN=$(RELEASE_DIR)/src/bin/grenlow-offer/grenlow-offer INTEROP_WORK_DIR=$(RELEASE_DIR)/interop \
	  /usr/bin/python3 tests/reliability/test_loss_interop.py -v || status=1; \
	exit $$status

# An idle pool of 4 waiting sessions for 5 minutes: no log line at the
# default filter and no session restarted (make test waits 20 s).
test-pool-idle: build
	GRENLOW_BIN=$(RELEASE_DIR)/src/bin/grenlow/grenlow GRENLOW_POOL_BIN=$(RELEASE_DIR)/src/bin/grenlow-pool/grenlow-pool \
	  GRENLOW_RELAY_BIN=$(RELEASE_DIR)/src/bin/grenlow-relay/grenlow-relay GRENLOW_POOL_IDLE_SECONDS=300 \
	  /usr/bin/python3 tests/blackbox/test_pool.py -v OnLoopback.test_an_idle_pool_is_quiet_and_restarts_nothing

# The browser demo on this machine: grenlow-relay serving the demo page, a UDP
# echo, grenlow started again after each session. DEMO_WEB_ARGS=--headless
# drives it in headless Chromium.
demo-web: deps-web
	$(MAKE) build
	scripts/demo-web $(RELEASE_DIR) $(DEMO_WEB_ARGS)

# The Debian package of the release build: build/release/grenlow_<version>_<arch>.deb.
package: build
	cd $(RELEASE_DIR) && cpack -G DEB

# The install of each profile for real in a fresh mmdebstrap root, in the
# order FRESH_ROOT_PROFILES gives (root, downloads; not part of make test,
# whose package_install_orders test replays every order with apt-get --simulate).
FRESH_ROOT_PROFILES ?= demo test
test-fresh-root:
	scripts/test-fresh-root $(FRESH_ROOT_PROFILES)

clean:
	rm -rf build
