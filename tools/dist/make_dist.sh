#!/usr/bin/env bash
# make dist: builds the shipped programs for x64 and x86 twice, each time in
# clean trees of their own, packages both, and requires the two packages to
# be byte-identical before it keeps one.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=${JOBS:-$(nproc)}
version=$(sed -n 's/^project(VelmorUpdater VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=VelmorUpdater-$version
# Entry times come from the commit, so the same commit gives the same zip.
export SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || echo 315532800)

build_package() {  # tree
  local tree=$1 stage=$1/stage/$name
  rm -rf "$tree"
  for arch in x86_64 i686; do
    cmake -S . -B "$tree/$arch" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-$arch.cmake >/dev/null
    cmake --build "$tree/$arch" -j "$jobs" --target VelmorUpdater velmor-queue >/dev/null
  done
  mkdir -p "$stage/x64" "$stage/x86" "$stage/include/velmor" "$stage/docs"
  cp "$tree/x86_64/VelmorUpdater.exe" "$tree/x86_64/velmor-queue.exe" "$stage/x64/"
  cp "$tree/i686/VelmorUpdater.exe" "$tree/i686/velmor-queue.exe" "$stage/x86/"
  cp include/velmor/update_queue.h "$stage/include/velmor/"
  cp docs/queue-format.md "$stage/docs/"
  cp README.md "$stage/"
  (cd "$stage" && find . -type f ! -name SHA256SUMS | LC_ALL=C sort | sed 's|^\./||' |
     xargs sha256sum > SHA256SUMS)
  python3 tools/dist/deterministic_zip.py "$tree/$name.zip" "$tree/stage" "$name"
}

build_package build/dist-a
build_package build/dist-b
if ! cmp -s build/dist-a/$name.zip build/dist-b/$name.zip; then
  echo "make dist: NOT reproducible: two clean builds differ" >&2
  for f in $(cd build/dist-a/stage/$name && find . -type f); do
    cmp -s "build/dist-a/stage/$name/$f" "build/dist-b/stage/$name/$f" || echo "  differs: $f" >&2
  done
  exit 1
fi
mkdir -p build/dist
cp build/dist-a/$name.zip build/dist/
(cd build/dist && sha256sum $name.zip > $name.zip.sha256)
echo "make dist: build/dist/$name.zip ($(stat -c %s build/dist/$name.zip) bytes)"
echo "reproducible: two clean builds gave byte-identical executables and package"
(cd build/dist-a/stage/$name && cat SHA256SUMS && stat -c "%n %s bytes" x64/*.exe x86/*.exe)
cat build/dist/$name.zip.sha256
