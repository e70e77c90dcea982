# make test: installs what is missing, builds both trees, runs every test.
# make demo: a real update finishing under Wine.
# make fuzz: the libFuzzer targets for FUZZ_SECONDS each (make test: 30 s).
# make bench: the archive extraction table beside unzip, 7zz and tar.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
NATIVE := build/native
FUZZ := build/fuzz
FUZZ_SECONDS ?= 30
WINDOWS := build/windows
WINEPREFIX_DIR := $(CURDIR)/$(WINDOWS)/wineprefix
WINE_ENV := WINEPREFIX=$(WINEPREFIX_DIR) WINEDEBUG=-all
DISPLAY_NUM := :87

PACKAGES := cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev googletest \
  zlib1g-dev g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 xvfb x11-utils \
  zip unzip 7zip clang python3 locales time

.PHONY: all deps native windows test test-native test-windows demo fuzz bench clean

all: native windows

deps:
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

test-native: native
	ctest --test-dir $(NATIVE) --output-on-failure -j $(JOBS)

# Wine: one prefix for the run, its server started here with its output
# away from the tests' pipes, and a virtual display for message boxes.
test-windows: windows
	@mkdir -p $(WINEPREFIX_DIR)
	@# The display first: Wine's desktop, started with the prefix, must find it,
	@# or message boxes never appear.
	@Xvfb $(DISPLAY_NUM) -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 </dev/null & echo $$! > $(WINDOWS)/xvfb.pid
	@for i in $$(seq 100); do xdpyinfo -display $(DISPLAY_NUM) >/dev/null 2>&1 && break; sleep 0.1; done
	@$(WINE_ENV) /usr/lib/wine/wineserver -p >/dev/null 2>&1 </dev/null
	@DISPLAY=$(DISPLAY_NUM) $(WINE_ENV) /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 </dev/null || true
	@status=0; DISPLAY=$(DISPLAY_NUM) ctest --test-dir $(WINDOWS) --output-on-failure || status=$$?; \
	  $(WINE_ENV) /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true; \
	  kill $$(cat $(WINDOWS)/xvfb.pid) 2>/dev/null || true; exit $$status

# Each target for FUZZ_SECONDS from the fixtures and what earlier runs found;
# a crash, a leak or a sanitizer report fails it.
fuzz: deps
	cmake -S . -B $(FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVELMOR_FUZZ=ON >/dev/null
	cmake --build $(FUZZ) -j $(JOBS) --target archive_fuzz
	@mkdir -p $(FUZZ)/corpus && cp -n tests/fixtures/archive/*.zip $(FUZZ)/corpus/
	@$(FUZZ)/archive_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=65536 -rss_limit_mb=2048 \
	  -print_final_stats=1 $(FUZZ)/corpus >$(FUZZ)/archive_fuzz.log 2>&1 || { tail -60 $(FUZZ)/archive_fuzz.log; exit 1; }
	@grep -E "DONE|number_of_executed_units" $(FUZZ)/archive_fuzz.log

# Corpora and archives are made under build/bench on the first run.
bench: native
	$(NATIVE)/archive_extraction_table build/bench/archive

test: test-native test-windows fuzz

demo: windows
	@bash tests/demo/run_demo.sh $(WINDOWS)

clean:
	rm -rf build
