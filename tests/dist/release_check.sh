#!/usr/bin/env bash
# The release check of make test, on the programs the test trees built: the
# package staged as make dist stages it, signed through make dist's own code
# with a throwaway self-signed code-signing certificate (PKCS#12 with a
# password file, and a PEM certificate with an encrypted key), every
# signature verified, every program without its signature compared with its
# unsigned build, the password looked for in the build trees, the output and
# the command lines, and the signed updaters running typical updates under
# Wine. The two clean builds that prove reproducibility stay with make dist.
# Usage: release_check.sh X64_TREE X86_TREE NATIVE_TREE
set -euo pipefail
cd "$(dirname "$0")/../.."
source tools/dist/package.sh
x64=$(cd "$1" && pwd)
x86=$(cd "$2" && pwd)
linux=$(cd "$3" && pwd)
out=$x64/release-check
name=VelmorUpdater-check
# The certificate, its key and its password never enter a build tree.
secrets=$(mktemp -d)
tsa_pid=
trap '[ -z "$tsa_pid" ] || kill "$tsa_pid"; rm -rf "$secrets"' EXIT
password="velmor-check-$(openssl rand -hex 16)"
printf '%s\n' "$password" > "$secrets/password"
unset SIGN_PKCS12 SIGN_CERT SIGN_KEY SIGN_PASSWORD SIGN_PASSWORD_FILE SIGN_TIMESTAMP_URL \
  SIGN_TSA_CA_FILE SIGN_CA_FILE

# Every command line of the signing tools is recorded: what the process list shows.
mkdir "$secrets/bin"
for tool in osslsigncode openssl; do
  printf '#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\nexec %s "$@"\n' \
    "$secrets/command-lines" "$(command -v $tool)" > "$secrets/bin/$tool"
  chmod +x "$secrets/bin/$tool"
done
export PATH=$secrets/bin:$PATH

ok() { echo "ok: $*"; }

# A time-stamping authority on this machine, for one of the signatures.
mkdir "$secrets/tsa"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$secrets/tsa/key.pem" -out "$secrets/tsa/cert.pem" \
  -days 2 -subj "/CN=VelmorUpdater release check TSA" -addext "extendedKeyUsage=critical,timeStamping" \
  -addext "keyUsage=critical,digitalSignature" 2>/dev/null
echo 01 > "$secrets/tsa/serial"
cat > "$secrets/tsa/tsa.cnf" <<EOF
[ tsa ]
default_tsa = check_tsa
[ check_tsa ]
serial = $secrets/tsa/serial
signer_cert = $secrets/tsa/cert.pem
signer_key = $secrets/tsa/key.pem
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256
ess_cert_id_alg = sha256
EOF
python3 tests/dist/local_tsa.py "$secrets/tsa/tsa.cnf" "$secrets/tsa/port" &
tsa_pid=$!
for _ in $(seq 100); do [ -s "$secrets/tsa/port" ] && break; sleep 0.05; done

# must_fail WHAT REASON COMMAND...: the check itself can fail, and says why.
must_fail() {
  local what=$1 reason=$2 said
  shift 2
  if said=$("$@" 2>&1); then package_fail "not refused: $what"; fi
  grep -qF -- "$reason" <<<"$said" || package_fail "refused for another reason: $what: $said"
  ok "refused: $what ($reason)"
}

new_certificate() {  # DIR SUBJECT: a self-signed code-signing certificate
  mkdir -p "$1"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1/key.pem" -out "$1/cert.pem" -days 2 \
    -subj "/CN=$2" -addext "extendedKeyUsage=codeSigning" \
    -addext "keyUsage=critical,digitalSignature" 2>/dev/null
}

# The user updater is the administrator one but for its manifest's level
# (padded to the same length) and the header checksum over it.
same_but_manifest() {  # ADMIN USER
  python3 - "$1" "$2" <<'EOF'
import struct, sys
admin, user = (bytearray(open(p, "rb").read()) for p in sys.argv[1:3])
for image in (admin, user):
    checksum = struct.unpack_from("<I", image, 0x3C)[0] + 24 + 64
    image[checksum:checksum + 4] = b"\0\0\0\0"
old, new = b'level="requireAdministrator"', b'level="asInvoker"           '
assert admin.count(old) == 1 and user.count(new) == 1, "manifest levels not found"
sys.exit(0 if admin.replace(old, new) == user else 1)
EOF
}

check() {
  rm -rf "$out"
  mkdir -p "$out"
  local unsigned=$out/unsigned/$name signed=$out/signed/$name program subject
  stage_package "$x64" "$x86" "$linux" "$unsigned"
  ok "staged: $(cd "$unsigned" && find . -type f | LC_ALL=C sort | sed 's|^\./||' | tr '\n' ' ')"
  if grep -nwE 'make (all|deps|native|windows|windows-x86|test[a-z-]*|demo|dist|bench[a-z-]*|fuzz[a-z-]*|sanitize|clean)|build/' \
    "$unsigned/README.md"; then
    package_fail "the shipped README names make targets or build trees (lines above)"
  fi
  ok "the shipped README names no make target and no build tree"
  # The sample builds from the package alone with the README's MinGW line as
  # written, and needs none of MinGW's DLLs, which no user has.
  local line words
  line=$(grep -m1 '^g++ ' "$unsigned/README.md") || package_fail "the shipped README gives no g++ line"
  read -ra words <<<"${line//\\//}"
  words[0]=x86_64-w64-mingw32-g++
  cp -r "$unsigned" "$out/sample-build"
  (cd "$out/sample-build" && "${words[@]}") ||
    package_fail "the shipped sample does not build with the README's line: $line"
  if x86_64-w64-mingw32-objdump -p "$out/sample-build/sample_app.exe" |
    grep -iE 'DLL Name: (libstdc|libgcc|libwinpthread)'; then
    package_fail "the README's line makes a sample that needs MinGW's DLLs (above): $line"
  fi
  ok "the shipped sample builds with the README's line and needs no MinGW DLL: $line"

  # The CMake configuration: the sample's CMakeLists finds the package, builds
  # against its interface target and runs its imported checker, here Linux's.
  local cmake_tree=$out/sample-cmake
  cmake -S "$unsigned/sample" -B "$cmake_tree" -G Ninja -DCMAKE_SYSTEM_NAME=Windows \
    -DCMAKE_CXX_COMPILER=x86_64-w64-mingw32-g++ -DCMAKE_PREFIX_PATH="$unsigned" \
    >"$out/sample-cmake.log" 2>&1 && cmake --build "$cmake_tree" >>"$out/sample-cmake.log" 2>&1 &&
    cmake --build "$cmake_tree" --target checker_usage >>"$out/sample-cmake.log" 2>&1 ||
    package_fail "the sample does not build with find_package(VelmorUpdater CONFIG):"$'\n'"$(cat "$out/sample-cmake.log")"
  grep -q '^usage: velmor-queue explain QUEUE' "$out/sample-cmake.log" ||
    package_fail "the imported checker did not run: $(cat "$out/sample-cmake.log")"
  cmp -s "$cmake_tree/VelmorUpdater.exe" "$unsigned/x64/VelmorUpdater.exe" ||
    package_fail "the sample's build did not put the x64 updater beside it"
  if x86_64-w64-mingw32-objdump -p "$cmake_tree/sample_app.exe" |
    grep -iE 'DLL Name: (libstdc|libgcc|libwinpthread)'; then
    package_fail "the CMake sample needs MinGW's DLLs (above)"
  fi
  ok "the sample builds with find_package(VelmorUpdater CONFIG): VelmorUpdater::update_queue, the x64 updaters beside it, VelmorUpdater::velmor-queue ran"
  readelf -d "$unsigned/linux/velmor-queue" | grep -q 'There is no dynamic section' ||
    package_fail "linux/velmor-queue needs shared libraries: $(readelf -d "$unsigned/linux/velmor-queue" | grep NEEDED)"
  ok "linux/velmor-queue is one static program"
  for arch in x64 x86; do
    same_but_manifest "$unsigned/$arch/VelmorUpdater.exe" "$unsigned/$arch/VelmorUpdater-user.exe" ||
      package_fail "$arch: VelmorUpdater-user.exe differs from VelmorUpdater.exe beyond its manifest"
  done
  ok "VelmorUpdater-user.exe is VelmorUpdater.exe but for its manifest (asInvoker), x64 and x86"

  # A certificate given by halves, or a password given as a value, is refused.
  must_fail "SIGN_PKCS12 without SIGN_PASSWORD_FILE" "needs SIGN_PASSWORD_FILE" env SIGN_PKCS12=x bash -c \
    'source tools/dist/package.sh; signing_setup'
  must_fail "SIGN_CERT without SIGN_KEY" "go together" env SIGN_CERT=x bash -c \
    'source tools/dist/package.sh; signing_setup'
  must_fail "a password in SIGN_PASSWORD" "never on a command line" env SIGN_PASSWORD=x SIGN_CERT=x SIGN_KEY=y bash -c \
    'source tools/dist/package.sh; signing_setup'

  new_certificate "$secrets/release" "VelmorUpdater release check"
  openssl pkcs12 -export -in "$secrets/release/cert.pem" -inkey "$secrets/release/key.pem" \
    -out "$secrets/release/cert.p12" -passout "file:$secrets/password"
  # A root the system does not know ends the setup, before any build, in one
  # line that names the variable for it.
  local said given
  for given in "SIGN_CERT=$secrets/release/cert.pem SIGN_KEY=$secrets/release/key.pem" \
    "SIGN_PKCS12=$secrets/release/cert.p12 SIGN_PASSWORD_FILE=$secrets/password"; do
    if said=$(env $given bash -c 'source tools/dist/package.sh; signing_setup' 2>&1); then
      package_fail "not refused: a certificate whose root is not in the system's bundle"
    fi
    [ "$(wc -l <<<"$said")" = 1 ] && grep -q "SIGN_CA_FILE" <<<"$said" ||
      package_fail "a root not in the system's bundle is not refused in one line naming SIGN_CA_FILE: $said"
  done
  ok "refused before any build, in one line: a root not in the system's bundle ($said)"
  [ "$(package_name 1.0.0 true)" != "$(package_name 1.0.0 false)" ] ||
    package_fail "the signed and the unsigned package have one name"
  ok "the packages are named apart: $(package_name 1.0.0 true).zip, $(package_name 1.0.0 false).zip"
  mkdir -p "$out/signed"
  cp -r "$unsigned" "$signed"
  SIGN_PKCS12=$secrets/release/cert.p12 SIGN_PASSWORD_FILE=$secrets/password
  SIGN_CA_FILE=$secrets/release/cert.pem
  signing_setup
  signer_certificate "$secrets/signer.pem"
  for program in $(cd "$signed" && ls x64/*.exe x86/*.exe); do
    sign_program "$signed/$program"
    subject=$(check_signature "$unsigned/$program" "$signed/$program" "$secrets/signer.pem" \
      "$secrets/release/cert.pem")
    ok "$program: signed by $subject, digest verified, without its signature its unsigned build"
  done
  write_sums "$signed"
  (cd "$signed" && sha256sum --quiet -c SHA256SUMS) || package_fail "the sums are not the shipped files'"
  grep -q "$(sha256sum "$signed/x64/VelmorUpdater.exe" | cut -c1-64)  x64/VelmorUpdater.exe" \
    "$signed/SHA256SUMS" || package_fail "the sums are not of the signed programs"
  ok "SHA256SUMS are of the signed programs"

  # The same with a PEM certificate, a key encrypted with the password and a
  # timestamp.
  openssl pkey -in "$secrets/release/key.pem" -aes256 -passout "file:$secrets/password" \
    -out "$secrets/release/key-encrypted.pem"
  unset SIGN_PKCS12
  SIGN_CERT=$secrets/release/cert.pem SIGN_KEY=$secrets/release/key-encrypted.pem
  SIGN_TIMESTAMP_URL=http://127.0.0.1:$(cat "$secrets/tsa/port") SIGN_TSA_CA_FILE=$secrets/tsa/cert.pem
  signing_setup
  mkdir -p "$out/pem"
  cp "$unsigned/x86/VelmorUpdater.exe" "$out/pem/"
  sign_program "$out/pem/VelmorUpdater.exe"
  subject=$(check_signature "$unsigned/x86/VelmorUpdater.exe" "$out/pem/VelmorUpdater.exe" \
    "$SIGN_CERT" "$SIGN_CERT")
  ok "x86/VelmorUpdater.exe signed with a PEM certificate and an encrypted key by $subject, timestamped"
  unset SIGN_TIMESTAMP_URL
  must_fail "a timestamp that was not asked for" "though no SIGN_TIMESTAMP_URL" check_signature \
    "$unsigned/x86/VelmorUpdater.exe" "$out/pem/VelmorUpdater.exe" "$SIGN_CERT" "$SIGN_CERT"

  # What the signature check refuses: a changed byte, another signer.
  cp "$signed/x64/velmor-queue.exe" "$out/pem/changed.exe"
  printf 'X' | dd of="$out/pem/changed.exe" bs=1 seek=4096 conv=notrunc 2>/dev/null
  must_fail "a signed program with one byte changed" "MISMATCH" check_signature \
    "$unsigned/x64/velmor-queue.exe" "$out/pem/changed.exe" "$secrets/signer.pem" \
    "$secrets/release/cert.pem"
  new_certificate "$secrets/other" "Someone else"
  must_fail "a program signed by another certificate" "the signer is not" check_signature \
    "$unsigned/x64/velmor-queue.exe" "$signed/x64/velmor-queue.exe" "$secrets/other/cert.pem" \
    "$secrets/release/cert.pem"
  must_fail "a signed program that is not its unsigned build" "is not its unsigned build" \
    check_signature "$unsigned/x64/VelmorUpdater.exe" "$signed/x64/VelmorUpdater-user.exe" \
    "$secrets/signer.pem" "$secrets/release/cert.pem"

  # The signed updaters under Wine: a typical run, and an application that
  # stages, writes its queue with the writer and starts the updater.
  local prefix=$x64/wineprefix scenarios
  scenarios=QueueActions.TypicalRunWaitsReplacesInstallsAndRelaunches
  scenarios+=:QueueWriter.AnApplicationUpdatesItselfThroughTheUpdater
  [ -f "$prefix/system.reg" ] || package_fail "no Wine prefix in $prefix: run make test-windows first"
  WINEPREFIX=$prefix /usr/lib/wine/wineserver -p >/dev/null 2>&1 </dev/null || true
  for program in x64/VelmorUpdater.exe x86/VelmorUpdater-user.exe; do
    if ! VELMOR_UPDATER="Z:${signed//\//\\}\\${program//\//\\}" WINEPREFIX=$prefix WINEDEBUG=-all \
      WINEDLLOVERRIDES=winemenubuilder.exe=d \
      /usr/lib/wine/wine64 "$x64/velmor_wine_tests.exe" --gtest_filter="$scenarios" \
      >"$out/wine-$(dirname "$program").log" 2>&1 </dev/null; then
      cat "$out/wine-$(dirname "$program").log"
      package_fail "signed $program failed its scenarios under Wine"
    fi
    ok "signed $program: $(grep -c '^\[       OK \]' "$out/wine-$(dirname "$program").log") typical scenarios passed under Wine"
  done
  # The Linux checker says what the Windows one says, and ends the same way.
  printf 'C:\\App\\main.exe|0|mainexe|keeplink\r\nC:\\App\\s.cmd|2|setup\r\nC:\\App\\d.zip|2|zip|nodelete|x\r\nC:\\App\\a.dll\n' \
    >"$out/queue.txt"
  local linux_said windows_said linux_code=0 windows_code=0
  linux_said=$(cd "$out" && "$unsigned/linux/velmor-queue" explain queue.txt --main 'C:\App\main.exe') ||
    linux_code=$?
  windows_said=$(cd "$out" && WINEPREFIX=$prefix WINEDEBUG=-all /usr/lib/wine/wine64 \
    "$signed/x64/velmor-queue.exe" explain queue.txt --main 'C:\App\main.exe' </dev/null |
    tr -d '\r') || windows_code=$?
  [ "$linux_code" = "$windows_code" ] && [ "$linux_code" = 2 ] ||
    package_fail "the checkers end apart: linux $linux_code, windows $windows_code (2 expected)"
  [ "$linux_said" = "$windows_said" ] ||
    package_fail "linux/velmor-queue and x64/velmor-queue.exe say different things:"$'\n'"$(diff <(echo "$linux_said") <(echo "$windows_said"))"
  ok "linux/velmor-queue explains a queue as x64/velmor-queue.exe does under Wine ($(wc -l <<<"$linux_said") lines, exit code 2)"
  WINEPREFIX=$prefix /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
}

check 2>&1 | tee "$secrets/output"
[ "${PIPESTATUS[0]}" = 0 ] || exit 1

# The password: never in the output, a build tree or a command line.
[ -s "$secrets/command-lines" ] && grep -q -- '-readpass' "$secrets/command-lines" ||
  package_fail "the signing tools' command lines were not recorded"
for place in "$secrets/output" "$secrets/command-lines"; do
  if grep -qF -- "$password" "$place"; then package_fail "the password is in $(basename "$place")"; fi
done
leaks=$(grep -rlF -- "$password" build/ "$x64" "$x86" 2>/dev/null || true)
[ -z "$leaks" ] || package_fail "the password is in: $leaks"
echo "ok: the password is in no output, no command line ($(wc -l < "$secrets/command-lines") recorded) and nowhere under build/"
