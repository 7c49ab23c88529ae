# make run: install what is missing, build, start the program.
# make test: install what is missing, build, run every test (unit, page, end-to-end, package).
# make test-desktops: install GNOME Shell and KDE Plasma, run the program inside each of them.
# make package: install what is missing, build, make the Debian package.
BUILD ?= build
TSAN_BUILD ?= build-tsan
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 20
WERROR ?= OFF
JOBS ?= 2
CMAKE_ARGS ?=

.PHONY: all deps deps-run configure configure-run build run package test test-desktops tsan asan \
	fuzz format clean

# VELMORA_WEBDRIVER only lets WebDriver drive the end-to-end test build (velmora-client-e2e);
# build/velmora-client, the program itself, never allows automation.

all: build

deps:
	@bash scripts/install-deps.sh

# Only what building and running the program need; the tests' tools come with `make test`.
deps-run:
	@bash scripts/install-deps.sh run

configure: deps
	cmake -S . -B $(BUILD) -DVELMORA_WERROR=$(WERROR) -DVELMORA_WEBDRIVER=ON $(CMAKE_ARGS) \
	  -DVELMORA_TESTS=ON -DVELMORA_E2E=ON -DVELMORA_BENCH=ON \
	  -DVELMORA_TSAN_TESTS=$(CURDIR)/$(TSAN_BUILD)/tests/velmora_core_tests \
	  -DVELMORA_ASAN_TESTS=$(CURDIR)/$(ASAN_BUILD)/tests/velmora_core_tests \
	  -DVELMORA_FUZZ_DIR=$(CURDIR)/$(FUZZ_BUILD)/fuzz -DVELMORA_FUZZ_SECONDS=$(FUZZ_SECONDS)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

# The same folder without the tests, so that nothing but the program's own libraries is needed.
configure-run: deps-run
	cmake -S . -B $(BUILD) -DVELMORA_WERROR=$(WERROR) $(CMAKE_ARGS) \
	  -DVELMORA_TESTS=OFF -DVELMORA_E2E=OFF -DVELMORA_BENCH=OFF

# Only what running needs: the program and its settings window, no tests or test builds.
run: configure-run
	cmake --build $(BUILD) -j$(JOBS) --target velmora-client velmora-settings
	./$(BUILD)/velmora-client

# The Debian package, from the release build: $(BUILD)/velmora-client_<version>_<arch>.deb.
package: build
	cd $(BUILD) && cpack -G DEB

# The core tests again under ThreadSanitizer, in a build of their own.
tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DVELMORA_TSAN=ON -DVELMORA_SHELL=OFF -DVELMORA_E2E=OFF \
	  -DVELMORA_BENCH=OFF -DVELMORA_WERROR=$(WERROR) -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(TSAN_BUILD) -j$(JOBS) --target velmora_core_tests

# The core tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
asan: deps
	cmake -S . -B $(ASAN_BUILD) -DVELMORA_ASAN=ON -DVELMORA_SHELL=OFF -DVELMORA_E2E=OFF \
	  -DVELMORA_BENCH=OFF -DVELMORA_WERROR=$(WERROR) -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(ASAN_BUILD) -j$(JOBS) --target velmora_core_tests

# The libFuzzer targets (clang), run by the tests for FUZZ_SECONDS each.
fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DVELMORA_FUZZ=ON -DVELMORA_TESTS=OFF -DVELMORA_SHELL=OFF -DVELMORA_E2E=OFF \
	  -DVELMORA_BENCH=OFF -DVELMORA_WERROR=$(WERROR) -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target fuzz_targets

# Everything but the heavy desktops and the booted system, which test-desktops and test-system
# install and run.
test: build tsan asan fuzz
	cd $(BUILD) && ctest --output-on-failure --timeout 600 -LE 'desktop-heavy|system-heavy'

# The program inside GNOME Shell (AppIndicator extension) and KDE Plasma on X11 and Wayland.
test-desktops: build
	@bash scripts/install-desktops.sh
	cd $(BUILD) && ctest --output-on-failure --timeout 900 -L desktop-heavy

# velmora-update's package in a Debian root booted under systemd (systemd-nspawn), as root;
# the desktop package on top in a second root. Only the test authority's maker is built here:
# the test builds the packages it installs itself.
.PHONY: test-system
test-system: configure
	cmake --build $(BUILD) -j$(JOBS) --target make_test_ca
	@bash scripts/install-system-test.sh
	cd $(BUILD) && ctest --output-on-failure --timeout 1800 -L system-heavy

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf $(BUILD) $(TSAN_BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
