# `make run`  installs what is missing (Debian 12), builds and starts the application.
# `make test` does the same set-up, then runs the whole suite headless under Xvfb.
# `make package` builds the Debian package (CPack) in $(BUILD_DIR).

BUILD_DIR      ?= build
TEST_BUILD_DIR ?= build-test
JOBS           ?= $(shell nproc)
TEST_KEY_HEX   := $(shell cat tests/fixtures/keys/test-asset-key.pub.hex)

DEBIAN_PACKAGES := build-essential cmake pkg-config \
  libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev libssl-dev libbrotli-dev \
  libicu-dev nlohmann-json3-dev libcpp-httplib-dev \
  libgtest-dev libgmock-dev libbenchmark-dev \
  xvfb xauth xdotool dbus imagemagick python3 openssl \
  at-spi2-core gir1.2-atspi-2.0 python3-gi \
  fonts-noto-color-emoji \
  libsqlite3-dev sqlite3 \
  libpq-dev \
  postgresql \
  hledger \
  ofx \
  libxml2-utils \
  iproute2 \
  scdoc \
  desktop-file-utils \
  appstream \
  lintian \
  x11-utils

# Fuzzing: clang with libFuzzer, ASan and UBSan, in a build tree of its own; not part of
# `make test`. Each target runs FUZZ_SECONDS on its corpus in the repository plus what it
# finds (kept in the build tree).
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS   ?= 60
FUZZ_PACKAGES  := clang-16 libclang-rt-16-dev
FUZZ_TARGETS   := fuzz_args fuzz_url fuzz_signature fuzz_manifest fuzz_bootstrap fuzz_file_name \
  fuzz_server
# libstdc++ 12's <expected> asks for a newer __cpp_concepts than clang 16 announces.
FUZZ_FLAGS     := -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined \
  -D__cpp_concepts=202002L -Wno-macro-redefined

# The test build is instrumented with ASan and UBSan, so every unit and end-to-end test
# runs under them (the web-process extension is loaded into WebKit's own process and stays
# uninstrumented). Then the threaded parts' unit tests (worker pool, pattern records, HTTP
# client, upload command, asset fetching) run once more under ThreadSanitizer, in a tree of
# their own, where warnings stay warnings (the test build holds the code to them). Both
# sanitizer trees are optimised lightly and carry line tables only: that takes about a third
# off their build, and reports still name files and lines. Benchmarks have an uninstrumented
# tree of their own, so that their figures mean what they say.
TEST_OPT_FLAGS := -O1 -g1 -DNDEBUG
BENCH_BUILD_DIR ?= build-bench
TSAN_BUILD_DIR  ?= build-tsan
TSAN_TESTS      := worker_pool_test access_rule_test upload_file_test http_client_test \
  http_proxy_test http_tls_test fetch_assets_test
SANITIZE_ENV   := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitize/lsan.supp:print_suppressions=0 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/sanitize/tsan.supp

.PHONY: deps build run test-build test test-threads-build test-threads bench-build bench package clean fuzz-deps \
  fuzz-build fuzz

deps:
	@missing=$$(for p in $(DEBIAN_PACKAGES); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; \
	done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing:" $$missing; \
	  sudo=""; [ "$$(id -u)" -eq 0 ] || sudo=sudo; \
	  $$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q && \
	  $$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $$missing; \
	fi

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DTARVISH_BUILD_TESTS=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/tarvish-scraper

# The test build trusts the test key (tests/fixtures/keys), never the publisher's. The
# build runs instrumented tools (the embedder), whose exit-time leaks are not the test's.
test-build: deps
	cmake -S . -B $(TEST_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVISH_WERROR=ON \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(TEST_OPT_FLAGS)" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(TEST_OPT_FLAGS)" \
	  -DTARVISH_ASSET_PUBLIC_KEY=$(TEST_KEY_HEX) -DTARVISH_SANITIZE=address,undefined
	ASAN_OPTIONS=detect_leaks=0 cmake --build $(TEST_BUILD_DIR) -j $(JOBS)

# The end-to-end tests spend most of their time waiting on pages (one keeps a core busy for
# about a quarter of its run), each on a display of its own, so ctest runs three tests at a
# time for each core.
TEST_JOBS ?= $(shell echo $$(( 3 * $(JOBS) )))

# While the tests run, the ThreadSanitizer tree is built beside them at a low priority, in
# the time the end-to-end tests leave the processors idle; its log goes to a file of its
# own, shown only when the build fails. The tests' failure still ends `make test`, once
# that build has stopped.
TSAN_BUILD_LOG := $(TSAN_BUILD_DIR)/build.log

test: deps
	@tools/timed-stage.sh build $(MAKE) --no-print-directory test-build
	@mkdir -p $(TSAN_BUILD_DIR)
	@nice -n 10 $(MAKE) --no-print-directory test-threads-build >$(TSAN_BUILD_LOG) 2>&1 & \
	threads=$$!; \
	tools/timed-stage.sh "ASan and UBSan tests" env $(SANITIZE_ENV) tools/run-headless.sh \
	  ctest --test-dir $(TEST_BUILD_DIR) --output-on-failure -j $(TEST_JOBS) --timeout 900; \
	tests=$$?; \
	waited=$$(date +%s); wait $$threads; built=$$?; \
	echo "== stage 'ThreadSanitizer build, waited for after the tests':" \
	  "$$(( $$(date +%s) - waited )) s (exit $$built)"; \
	if [ $$built -ne 0 ]; then cat $(TSAN_BUILD_LOG); exit $$built; fi; \
	exit $$tests
	@tools/timed-stage.sh ThreadSanitizer $(MAKE) --no-print-directory test-threads

test-threads-build: deps
	cmake -S . -B $(TSAN_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVISH_WERROR=OFF \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(TEST_OPT_FLAGS)" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(TEST_OPT_FLAGS)" \
	  -DTARVISH_ASSET_PUBLIC_KEY=$(TEST_KEY_HEX) -DTARVISH_SANITIZE=thread
	cmake --build $(TSAN_BUILD_DIR) -j $(JOBS) --target $(TSAN_TESTS)

# The programs run side by side, one a core; each one's output is printed whole when it
# ends, so that no output is cut into another's. Any failure fails the stage.
test-threads: test-threads-build
	@printf '%s\n' $(TSAN_TESTS) | env $(SANITIZE_ENV) xargs -P $(JOBS) -I{} sh -c \
	  'out=$$(mktemp); status=0; $(TSAN_BUILD_DIR)/tests/{} --gtest_brief=1 >"$$out" 2>&1 || status=$$?; \
	   echo "== {} under ThreadSanitizer (exit $$status)"; cat "$$out"; rm -f "$$out"; \
	   [ $$status -eq 0 ] || exit 1'

bench-build: deps
	cmake -S . -B $(BENCH_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTARVISH_BUILD_TESTS=OFF -DTARVISH_BUILD_BENCH=ON -DTARVISH_ASSET_PUBLIC_KEY=$(TEST_KEY_HEX)
	cmake --build $(BENCH_BUILD_DIR) -j $(JOBS)

bench: bench-build
	tools/run-headless.sh sh -c 'for b in $(BENCH_BUILD_DIR)/bench/bench_*; do "$$b"; done'

fuzz-deps: deps
	@$(MAKE) --no-print-directory deps DEBIAN_PACKAGES="$(FUZZ_PACKAGES)"

fuzz-build: fuzz-deps
	cmake -S . -B $(FUZZ_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVISH_FUZZ=ON \
	  -DTARVISH_BUILD_TESTS=OFF -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
	  -DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"
	ASAN_OPTIONS=detect_leaks=0 cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target fuzzers

fuzz: fuzz-build
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD_DIR)/corpus/$$t && \
	  echo "== $$t ($(FUZZ_SECONDS) s)" && \
	  $(FUZZ_BUILD_DIR)/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_BUILD_DIR)/$$t- $(FUZZ_BUILD_DIR)/corpus/$$t fuzz/corpus/$$t \
	    > $(FUZZ_BUILD_DIR)/$$t.log 2>&1; status=$$?; \
	  grep -E "number_of_executed_units|Done [0-9]+ runs" $(FUZZ_BUILD_DIR)/$$t.log; \
	  if [ $$status -ne 0 ]; then tail -40 $(FUZZ_BUILD_DIR)/$$t.log; exit 1; fi; \
	done

# Installed under /usr, so that the libraries go to the multiarch directory.
package: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DTARVISH_BUILD_TESTS=OFF \
	  -DCMAKE_INSTALL_PREFIX=/usr
	cmake --build $(BUILD_DIR) -j $(JOBS)
	cd $(BUILD_DIR) && cpack -G DEB

clean:
	rm -rf $(BUILD_DIR) $(TEST_BUILD_DIR) $(BENCH_BUILD_DIR) $(FUZZ_BUILD_DIR) $(TSAN_BUILD_DIR)
