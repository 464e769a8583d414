# Tessaroll: the two commands of the README, and the steps behind them.
#   make run    installs what is missing, builds, and starts the window
#   make test   installs what is missing, builds, and runs every test (also under the sanitizers)

JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja
# A compiler cache, where one is installed, makes a rebuild in another work tree (or CI's fresh
# clone on the same machine) cheap: paths below the tree are hashed relative to it.
ifneq ($(shell command -v ccache),)
CMAKE_GEN += -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
endif
BUILD := build
VERSION := $(shell grep -m1 -oP '^project\S* VERSION \K[0-9.]+' CMakeLists.txt)

.PHONY: run test check build configure deps asan tsan windows windows-test screenshot bench format clean package package-test

deps:
	@bash scripts/install-deps.sh

# Installs under /usr, as the package does, so the one tree serves the tests and the package.
configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Only the two programs it may start: the test programs are most of the build, and a first start
# should not wait for them.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target tessaroll tessaroll-cli
	@bash scripts/run.sh $(BUILD)

# The suite as built for use: unit tests on the simulated platform, the window headless, and the
# end-to-end runs on loop devices (skipped with a message where loop devices are not allowed).
check: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Everything under AddressSanitizer and UBSan.
asan: deps
	cmake -S . -B build-asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DTESSAROLL_SANITIZE=address,undefined
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp ctest --output-on-failure -j $(JOBS)

# Cards simulated sector by sector (the probe's table, media of 2^32 sectors) take many minutes
# under TSan and share no thread the other tests leave out; they run in check and asan.
# The jobs, their hand-over to the window's thread and the compressed images' decoder threads
# under ThreadSanitizer.
tsan: deps
	cmake -S . -B build-tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DTESSAROLL_SANITIZE=thread \
	  -DTESSAROLL_BUILD_UI=OFF -DTESSAROLL_BUILD_LINUX=OFF
	cmake --build build-tsan -j $(JOBS) --target jobs_test device_test
	TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/jobs/jobs_test --gtest_filter='-*TwoToTheThirtyTwo*:ProbeDiskTest.FindsTheRealCapacity*:ProbeDiskTest.ACardThatWraps*:WriteProbeTest.*:*CounterfeitMediumFailsTheCheck*:TrailingCheckTest.FindsWritesACacheHid'
	TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/device/device_test --gtest_filter='Compressed*'

# The Windows download, cross-built with MinGW-w64 against the real Windows headers and linked
# statically: $(WINDOWS_BUILD)/tessaroll-$(VERSION)-win64.zip. The codec libraries are built once
# from Debian's source packages into a cache outside the tree (scripts/mingw-deps.sh).
WINDOWS_BUILD := build-windows
windows: deps
	bash scripts/mingw-deps.sh >/dev/null
	cmake -S . -B $(WINDOWS_BUILD) $(CMAKE_GEN) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DTESSAROLL_WERROR=ON
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)

# The Windows programs and the core's unit tests under wine, headless, with a private prefix
# (the drive tests need root and loop devices; skipped with a message where they are missing).
windows-test: windows
	cd $(WINDOWS_BUILD) && ctest --output-on-failure

test: check package-test asan tsan windows-test
	@echo "All tests passed."

# The Debian package, $(BUILD)/tessaroll_$(VERSION)_amd64.deb, from the tree that installs
# under /usr (the polkit action names the installed program's path).
package: build
	cmake --build $(BUILD) -j $(JOBS) --target tessaroll_package_contents
	cd $(BUILD) && cpack -G DEB
	@echo "Package: $(BUILD)/tessaroll_$(VERSION)_amd64.deb"

# The package checked, installed into this system, tried and removed again (root; skipped with a
# message where dpkg is missing).
package-test: package
	bash tests/package/package_test.sh $(BUILD)/tessaroll_$(VERSION)_amd64.deb; \
	  rc=$$?; [ $$rc -eq 0 ] || [ $$rc -eq 77 ]

screenshot: build
	bash scripts/screenshot.sh $(BUILD)

bench: build
	bash bench/run.sh $(BUILD)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) build-asan build-tsan $(WINDOWS_BUILD)
