# make test: installs what is missing, builds both trees, runs every test.
# make demo: a real update finishing under Wine.
# make fuzz: the libFuzzer targets for FUZZ_LONG_SECONDS each (make test: FUZZ_SECONDS).
# make bench: the queue line loop, the archive extraction table beside unzip, 7zz and tar,
#   and the whole run under Wine against a bare loop of the same calls.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
NATIVE := build/native
WINDOWS := build/windows
WINDOWS_X86 := build/windows-x86
SANITIZE := build/sanitize
SECOND_DRIVE := /dev/shm/velmor-drive-e-$(notdir $(CURDIR))
WINEPREFIX_DIR := $(CURDIR)/$(WINDOWS)/wineprefix
# No menu builder: saving a .lnk would put desktop entries into the home.
WINE_ENV := WINEPREFIX=$(WINEPREFIX_DIR) WINEDEBUG=-all WINEDLLOVERRIDES=winemenubuilder.exe=d
DISPLAY_NUM := :87

PACKAGES := cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev googletest \
  zlib1g-dev g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 xvfb x11-utils \
  zip unzip 7zip clang libclang-rt-14-dev python3 locales time g++-mingw-w64-i686-posix wine32:i386

.PHONY: all deps native windows windows-x86 test test-native test-windows demo bench clean \
  sanitize test-sanitize fuzz fuzz-seeds dist bench-whole-run

all: native windows windows-x86

# wine32 comes from the i386 architecture, added once beside amd64.
deps:
	@if ! dpkg --print-foreign-architectures | grep -qx i386; then \
	  if [ "$$(id -u)" = 0 ]; then dpkg --add-architecture i386; \
	  else echo "Run: sudo dpkg --add-architecture i386"; exit 1; fi; \
	fi
	@missing=$$(for p in $(PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y $$missing; \
	  else \
	    echo "Missing packages. Run: sudo apt-get update && sudo apt-get install -y" $$missing; exit 1; \
	  fi; \
	fi
	@# The code page 936 scenario runs Wine under a Chinese locale.
	@locale -a 2>/dev/null | grep -qi '^zh_CN.utf8$$' || localedef -i zh_CN -f UTF-8 zh_CN.UTF-8

native: deps
	cmake -S . -B $(NATIVE) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(NATIVE) -j $(JOBS)

windows: deps
	cmake -S . -B $(WINDOWS) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
	cmake --build $(WINDOWS) -j $(JOBS)

# The 32-bit build, the one that runs on every Windows machine; its tests
# run in the 64-bit tree's Wine prefix.
windows-x86: deps
	cmake -S . -B $(WINDOWS_X86) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake -DVELMOR_WINEPREFIX=$(WINEPREFIX_DIR)
	cmake --build $(WINDOWS_X86) -j $(JOBS)

test-native: native
	ctest --test-dir $(NATIVE) --output-on-failure -j $(JOBS)

# Wine: a virtual display for message boxes, then one prefix for the run
# whose server and desktop start here, away from the tests' output pipes.
test-windows: windows windows-x86
	@mkdir -p $(WINEPREFIX_DIR)
	@Xvfb $(DISPLAY_NUM) -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 </dev/null & echo $$! > $(WINDOWS)/xvfb.pid
	@for i in $$(seq 50); do xdpyinfo -display $(DISPLAY_NUM) >/dev/null 2>&1 && break; sleep 0.1; done
	@$(WINE_ENV) /usr/lib/wine/wineserver -p >/dev/null 2>&1 </dev/null || true
	@DISPLAY=$(DISPLAY_NUM) $(WINE_ENV) /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 </dev/null || true
	@# Wine links the user's desktop to the home directory; the shortcut
	@# scenarios need a desktop of the prefix's own.
	@desktop="$(WINEPREFIX_DIR)/drive_c/users/$$(id -un)/Desktop"; \
	  if [ -L "$$desktop" ]; then rm "$$desktop" && mkdir "$$desktop"; fi
	@# Drive E: for the fault scenario of a staged file on another drive. It
	@# must lie on another Linux file system: Wine moves freely within one.
	@mkdir -p $(SECOND_DRIVE) && ln -sfn $(SECOND_DRIVE) $(WINEPREFIX_DIR)/dosdevices/e:
	@status=0; DISPLAY=$(DISPLAY_NUM) ctest --test-dir $(WINDOWS) --output-on-failure || status=$$?; \
	  DISPLAY=$(DISPLAY_NUM) ctest --test-dir $(WINDOWS_X86) --output-on-failure || status=$$?; \
	  $(WINE_ENV) /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true; \
	  kill $$(cat $(WINDOWS)/xvfb.pid) 2>/dev/null || true; exit $$status

# The unit tests under AddressSanitizer and UBSan, built with clang, and in
# the same tree the libFuzzer targets: briefly in CI, longer with make fuzz.
FUZZ_TARGETS := command_line_fuzz queue_fuzz archive_fuzz
FUZZ_SECONDS ?= 45
FUZZ_LONG_SECONDS ?= 900

sanitize: deps
	CC=clang CXX=clang++ cmake -S . -B $(SANITIZE) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVELMOR_SANITIZE=ON -DVELMOR_FUZZ=ON
	cmake --build $(SANITIZE) -j $(JOBS)

# The archive target starts from the committed zip fixtures.
fuzz-seeds:
	@mkdir -p $(SANITIZE)/fuzz-corpus/archive_fuzz
	@cp -n tests/fixtures/archive/*.zip $(SANITIZE)/fuzz-corpus/archive_fuzz/

test-sanitize: sanitize fuzz-seeds
	ctest --test-dir $(SANITIZE) --output-on-failure -j $(JOBS)
	bash tests/fuzz/run_fuzzers.sh $(SANITIZE) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

fuzz: sanitize fuzz-seeds
	bash tests/fuzz/run_fuzzers.sh $(SANITIZE) $(FUZZ_LONG_SECONDS) $(FUZZ_TARGETS)

test: test-native test-sanitize test-windows

demo: windows
	@bash tests/demo/run_demo.sh $(WINDOWS)

# The release package, built twice from clean trees that must agree byte
# for byte.
dist: deps
	@JOBS=$(JOBS) bash tools/dist/make_dist.sh

clean:
	rm -rf build $(SECOND_DRIVE)

# Corpora and archives are made under build/bench on the first run.
bench: native
	./$(NATIVE)/queue_loop_bench
	$(NATIVE)/archive_extraction_table build/bench/archive

# The whole-run benchmark: Windows programs timed under Wine in the test prefix.
bench: bench-whole-run
bench-whole-run: windows
	bash tests/bench/whole_run_bench.sh $(WINDOWS)
