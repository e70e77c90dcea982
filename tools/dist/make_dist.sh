#!/usr/bin/env bash
# make dist: builds the shipped programs for x64 and x86, and the checker for
# Linux, twice, each time in clean trees of their own, and requires the two unsigned packages to be
# byte-identical. With a certificate it then signs every program of the
# package, checks each signature, and checks that each signed program
# without its signature is its unsigned build, before it packs the signed
# files and their sums.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tools/dist/package.sh
jobs=${JOBS:-$(nproc)}
version=$(sed -n 's/^project(VelmorUpdater VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=$(package_name "$version" false)  # the builds' own, unsigned
# Entry times come from the commit, so the same commit gives the same zip.
export SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || echo 315532800)

# Before the long build: a certificate given by halves ends it here.
bSign=false
if signing_setup; then bSign=true; fi

build_package() {  # tree: both architectures, staged unsigned and packed
  local tree=$1 arch
  rm -rf "$tree"
  for arch in x86_64 i686; do
    cmake -S . -B "$tree/$arch" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-$arch.cmake >/dev/null
    cmake --build "$tree/$arch" -j "$jobs" --target VelmorUpdater VelmorUpdater-user velmor-queue \
      >/dev/null
  done
  cmake -S . -B "$tree/linux" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$tree/linux" -j "$jobs" --target velmor-queue >/dev/null
  stage_package "$tree/x86_64" "$tree/i686" "$tree/linux" "$tree/stage/$name"
  write_sums "$tree/stage/$name"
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
rm -rf build/dist
mkdir -p build/dist
unsigned=build/dist-a/stage/$name
if $bSign; then
  package=$(package_name "$version" true)
  shipped=build/dist/stage/$package
  mkdir -p build/dist/stage
  cp -r "$unsigned" "$shipped"
  signer_certificate build/dist/signer.pem
  for program in "$shipped"/x64/*.exe "$shipped"/x86/*.exe; do
    sign_program "$program"
  done
  for program in $(cd "$shipped" && ls x64/*.exe x86/*.exe); do
    subject=$(check_signature "$unsigned/$program" "$shipped/$program" build/dist/signer.pem \
      "${SIGN_CA_FILE:-$SYSTEM_CA_FILE}")
  done
  write_sums "$shipped"
  python3 tools/dist/deterministic_zip.py build/dist/$package.zip build/dist/stage "$package"
else
  package=$name
  shipped=$unsigned
  cp build/dist-a/$name.zip build/dist/
fi
(cd build/dist && sha256sum $package.zip > $package.zip.sha256)
echo "make dist: build/dist/$package.zip ($(stat -c %s build/dist/$package.zip) bytes)"
echo "reproducible: two clean builds gave byte-identical unsigned programs and package"
if $bSign; then
  echo "signed: every program, by $subject${SIGN_TIMESTAMP_URL:+, timestamped by $SIGN_TIMESTAMP_URL};" \
    "each verifies and, without its signature, is byte for byte its unsigned build"
else
  echo "unsigned: no certificate given (SIGN_PKCS12 with SIGN_PASSWORD_FILE, or SIGN_CERT and SIGN_KEY)"
fi
(cd "$shipped" && cat SHA256SUMS && stat -c "%n %s bytes" x64/*.exe x86/*.exe linux/velmor-queue)
cat build/dist/$package.zip.sha256
