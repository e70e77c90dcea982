# make test: installs what is missing, builds both trees, runs every test.
# make demo: a real update finishing under Wine, every claim it prints checked.
# make fuzz: the libFuzzer targets for FUZZ_LONG_SECONDS each (make test: FUZZ_SECONDS).
# make fleet: N machines (default 100000) from SEED on, generated and run over the fake with
#   faults injected: machines per second, violations per invariant, each one's reduced case.
# make bench: the queue line loop, the archive extraction table beside unzip, 7zz, Python's
#   zipfile and tar with the in-memory inflaters beside zlib and libdeflate, and the whole
#   run under Wine against a bare loop of the same calls; 70,000 small zip entries
#   extracted by the updater under Wine beside tar x.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
NATIVE := build/native
WINDOWS := build/windows
WINDOWS_X86 := build/windows-x86
SANITIZE := build/sanitize
DISPLAY_NUM := :87

PACKAGES := cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev googletest \
  zlib1g-dev g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 xvfb x11-utils \
  zip unzip 7zip clang libclang-rt-14-dev python3 locales time g++-mingw-w64-i686-posix wine32:i386 \
  osslsigncode openssl clang-format libdeflate-dev

.PHONY: all deps native windows windows-x86 test test-native test-windows demo bench clean fleet \
  sanitize test-sanitize fuzz fuzz-seeds dist test-dist bench-whole-run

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
	@# The code page 936 and 932 scenarios run Wine under a Chinese and a Japanese locale.
	@locale -a 2>/dev/null | grep -qi '^zh_CN.utf8$$' || localedef -i zh_CN -f UTF-8 zh_CN.UTF-8
	@locale -a 2>/dev/null | grep -qi '^ja_JP.utf8$$' || localedef -i ja_JP -f UTF-8 ja_JP.UTF-8

native: deps
	cmake -S . -B $(NATIVE) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(NATIVE) -j $(JOBS)

CONFIGURE_WINDOWS := cmake -S . -B $(WINDOWS) -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
windows: deps
	$(CONFIGURE_WINDOWS)
	cmake --build $(WINDOWS) -j $(JOBS)

# The 32-bit build, the one that runs on every Windows machine; its tests
# run in the 64-bit tree's Wine prefix.
windows-x86: deps
	cmake -S . -B $(WINDOWS_X86) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
	cmake --build $(WINDOWS_X86) -j $(JOBS)

test-native: native
	ctest --test-dir $(NATIVE) --output-on-failure -j $(JOBS)

# Both Windows builds' suites under Wine at once, each in its own prefix.
test-windows: windows windows-x86
	@bash tests/wine/run_wine_suites.sh $(DISPLAY_NUM) $(WINDOWS) $(WINDOWS_X86)

# The unit tests under AddressSanitizer and UBSan, built with clang, and in
# the same tree the libFuzzer targets: briefly in CI, longer with make fuzz.
FUZZ_TARGETS := command_line_fuzz queue_fuzz archive_fuzz inflate_fuzz run_record_fuzz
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

# Two trees build at a time, and each suite runs once its trees are built,
# the Windows trees first: their Wine suites, which mostly wait for Wine,
# and the fuzzers, which run for a fixed time, overlap the builds after them.
test:
	@$(MAKE) --no-print-directory -j2 --output-sync=target test-windows test-dist test-sanitize \
	  test-native

# The package staged from the test trees' programs, signed with a throwaway
# certificate, checked, and the signed updaters run under Wine in the test
# prefix; make dist's two clean builds are not repeated here.
test-dist: test-windows native
	@bash tests/dist/release_check.sh $(WINDOWS) $(WINDOWS_X86) $(NATIVE)

# The demo builds only the programs it runs.
DEMO_TARGETS := VelmorUpdater velmor-queue standin_main standin_installer link_tool demo_update
demo: deps
	$(CONFIGURE_WINDOWS)
	cmake --build $(WINDOWS) -j $(JOBS) --target $(DEMO_TARGETS)
	@bash tests/demo/run_demo.sh $(WINDOWS)

# The release package, built twice from clean trees that must agree byte
# for byte; signed with SIGN_PKCS12 + SIGN_PASSWORD_FILE or SIGN_CERT +
# SIGN_KEY (optionally SIGN_TIMESTAMP_URL, SIGN_CA_FILE, SIGN_TSA_CA_FILE).
dist: deps
	@JOBS=$(JOBS) bash tools/dist/make_dist.sh

clean:
	rm -rf build /dev/shm/velmor-drive-e-$$(echo $(CURDIR) | md5sum | cut -c1-12)-*

# Corpora and archives are made under build/bench on the first run.
bench: native
	./$(NATIVE)/queue_loop_bench
	$(NATIVE)/archive_extraction_table build/bench/archive

# The whole-run benchmark: Windows programs timed under Wine in the test prefix.
bench: bench-whole-run
bench-whole-run: windows
	DISPLAY_NUM=$(DISPLAY_NUM) bash tests/bench/whole_run_bench.sh $(WINDOWS)

# 70,000 small zip entries extracted by the updater under Wine, beside tar x.
.PHONY: bench-zip-small
bench: bench-zip-small
bench-zip-small: windows
	bash tests/bench/zip_small_entries_bench.sh $(WINDOWS)

# The fleet simulation on one core; make test runs its fixed seeds (fleet_tests).
N ?= 100000
SEED ?= 1
fleet: native
	./$(NATIVE)/fleet $(N) $(SEED)
