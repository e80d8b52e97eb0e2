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
  scdoc \
  desktop-file-utils \
  appstream \
  x11-utils

.PHONY: deps build run test-build test bench package clean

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

# The test build trusts the test key (tests/fixtures/keys), never the publisher's.
test-build: deps
	cmake -S . -B $(TEST_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVISH_WERROR=ON \
	  -DTARVISH_ASSET_PUBLIC_KEY=$(TEST_KEY_HEX)
	cmake --build $(TEST_BUILD_DIR) -j $(JOBS)

test: test-build
	tools/run-headless.sh ctest --test-dir $(TEST_BUILD_DIR) --output-on-failure -j 2 --timeout 600

bench: test-build
	tools/run-headless.sh sh -c 'for b in $(TEST_BUILD_DIR)/bench/bench_*; do "$$b"; done'

# Installed under /usr, so that the libraries go to the multiarch directory.
package: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DTARVISH_BUILD_TESTS=OFF \
	  -DCMAKE_INSTALL_PREFIX=/usr
	cmake --build $(BUILD_DIR) -j $(JOBS)
	cd $(BUILD_DIR) && cpack -G DEB

clean:
	rm -rf $(BUILD_DIR) $(TEST_BUILD_DIR)
