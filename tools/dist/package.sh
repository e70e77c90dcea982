# What the release package holds, how its programs are signed and how a
# signature is checked: sourced by make_dist.sh and by the release check of
# make test, from the repository's root, so both go through the same code.

PACKAGE_PROGRAMS=(VelmorUpdater.exe VelmorUpdater-user.exe velmor-queue.exe)
SYSTEM_CA_FILE=/etc/ssl/certs/ca-certificates.crt

# package_name VERSION SIGNED: the package's name; an unsigned one says so,
# so that the two are never taken for each other.
package_name() {
  if [ "$2" = true ]; then echo "VelmorUpdater-$1"; else echo "VelmorUpdater-$1-unsigned"; fi
}

package_fail() {
  echo "$*" >&2
  exit 1
}

# stage_package X64_TREE X86_TREE LINUX_TREE STAGE: the package's files,
# unsigned and without their sums; the Linux tree gives the checker only.
stage_package() {
  local x64=$1 x86=$2 linux=$3 stage=$4 program version
  local config=$stage/lib/cmake/VelmorUpdater
  mkdir -p "$stage/x64" "$stage/x86" "$stage/linux" "$stage/include/velmor" "$stage/docs" \
    "$stage/sample" "$config"
  for program in "${PACKAGE_PROGRAMS[@]}"; do
    cp "$x64/$program" "$stage/x64/"
    cp "$x86/$program" "$stage/x86/"
  done
  cp "$linux/velmor-queue" "$stage/linux/"
  version=$(sed -n 's/^project(VelmorUpdater VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  cp cmake/package/VelmorUpdaterConfig.cmake "$config/"
  sed "s/@VERSION@/$version/" cmake/package/VelmorUpdaterConfigVersion.cmake.in \
    > "$config/VelmorUpdaterConfigVersion.cmake"
  cp cmake/package/sample/CMakeLists.txt "$stage/sample/"
  cp docs/package-readme.md "$stage/README.md"
  cp LICENSE CHANGELOG.md "$stage/"
  cp include/velmor/*.h "$stage/include/velmor/"  # the writer and what it includes
  cp docs/queue-format.md docs/progress-window.png "$stage/docs/"
  cp tests/helpers/sample_app.cpp tests/helpers/helper_support.h "$stage/sample/"
}

# write_sums STAGE: SHA256SUMS of every file as it is shipped.
write_sums() {
  (cd "$1" && find . -type f ! -name SHA256SUMS | LC_ALL=C sort | sed 's|^\./||' |
     xargs sha256sum > SHA256SUMS)
}

# signing_setup: fills SIGN_ARGS from the SIGN_* variables and returns 0, or
# returns 1 when no certificate is given. A half-given certificate ends the
# run before anything is built. The password is only ever named by its file:
# osslsigncode reads it from there, so it is on no command line.
signing_setup() {
  SIGN_ARGS=()
  [ -z "${SIGN_PASSWORD:-}" ] ||
    package_fail "SIGN_PASSWORD: give the password in a file, SIGN_PASSWORD_FILE=path, never on a command line"
  if [ -n "${SIGN_PKCS12:-}" ]; then
    [ -z "${SIGN_CERT:-}${SIGN_KEY:-}" ] ||
      package_fail "give SIGN_PKCS12, or SIGN_CERT and SIGN_KEY, not both"
    [ -n "${SIGN_PASSWORD_FILE:-}" ] ||
      package_fail "SIGN_PKCS12 needs SIGN_PASSWORD_FILE, the file that holds its password"
    SIGN_ARGS=(-pkcs12 "$SIGN_PKCS12")
  elif [ -n "${SIGN_CERT:-}${SIGN_KEY:-}" ]; then
    [ -n "${SIGN_CERT:-}" ] && [ -n "${SIGN_KEY:-}" ] ||
      package_fail "SIGN_CERT and SIGN_KEY go together: the certificate and its private key, PEM"
    SIGN_ARGS=(-certs "$SIGN_CERT" -key "$SIGN_KEY")
  else
    return 1
  fi
  local file
  for file in "${SIGN_PKCS12:-}" "${SIGN_CERT:-}" "${SIGN_KEY:-}" "${SIGN_PASSWORD_FILE:-}" \
    "${SIGN_CA_FILE:-}" "${SIGN_TSA_CA_FILE:-}"; do
    [ -z "$file" ] || [ -r "$file" ] || package_fail "cannot read $file"
  done
  [ -z "${SIGN_PASSWORD_FILE:-}" ] || SIGN_ARGS+=(-readpass "$SIGN_PASSWORD_FILE")
  [ -z "${SIGN_TIMESTAMP_URL:-}" ] || SIGN_ARGS+=(-ts "$SIGN_TIMESTAMP_URL")
  SIGN_ARGS+=(-h sha256 -n VelmorUpdater)
  check_chain
  return 0
}

# check_chain: the signing certificate's chain verifies against SIGN_CA_FILE
# (the system's bundle by default), or the run ends here in one line; the
# signatures are checked against the same file once the programs are built.
check_chain() {
  local ca=${SIGN_CA_FILE:-$SYSTEM_CA_FILE} chain said
  chain=$(mktemp)
  if [ -n "${SIGN_PKCS12:-}" ]; then
    openssl pkcs12 -in "$SIGN_PKCS12" -nokeys -passin "file:$SIGN_PASSWORD_FILE" -out "$chain" \
      2>/dev/null || { rm -f "$chain"; package_fail "cannot read the certificates of $SIGN_PKCS12"; }
  else
    cp "$SIGN_CERT" "$chain"
  fi
  signer_certificate "$chain.signer"
  local status=0
  said=$(openssl verify -CAfile "$ca" -untrusted "$chain" "$chain.signer" 2>&1 </dev/null) ||
    status=$?
  rm -f "$chain" "$chain.signer"
  [ $status = 0 ] || package_fail "the signing certificate's chain does not verify against $ca" \
    "($(grep -m1 '^error' <<<"$said" || echo "$said" | tail -1)): give the file that holds its" \
    "root in SIGN_CA_FILE"
}

# signer_certificate OUT: the signing certificate (without its key) as PEM,
# to check signatures against.
signer_certificate() {
  if [ -n "${SIGN_PKCS12:-}" ]; then
    openssl pkcs12 -in "$SIGN_PKCS12" -clcerts -nokeys -passin "file:$SIGN_PASSWORD_FILE" \
      2>/dev/null | openssl x509 -out "$1"
  else
    openssl x509 -in "$SIGN_CERT" -out "$1"
  fi
}

# sign_program FILE: signs FILE in place (signing_setup first).
sign_program() {
  local output
  if ! output=$(osslsigncode sign "${SIGN_ARGS[@]}" -in "$1" -out "$1.signing" 2>&1 </dev/null); then
    rm -f "$1.signing"
    package_fail "cannot sign $1: $output"
  fi
  mv "$1.signing" "$1"
}

# check_signature UNSIGNED SIGNED CERTIFICATE CA_FILE: the signature is
# there, its digest is the program's, the signer is CERTIFICATE and its
# chain verifies against CA_FILE; it carries a timestamp that verifies
# (against SIGN_TSA_CA_FILE) exactly when SIGN_TIMESTAMP_URL is given;
# without the signature the program is byte for byte its unsigned build.
# Prints the signer's subject.
check_signature() {
  local unsigned=$1 signed=$2 certificate=$3 ca=$4 report current calculated serial issuer
  local timestamp=()
  [ -z "${SIGN_TIMESTAMP_URL:-}" ] ||
    timestamp=(-TSA-CAfile "${SIGN_TSA_CA_FILE:-$SYSTEM_CA_FILE}")
  report=$(osslsigncode verify -in "$signed" -CAfile "$ca" "${timestamp[@]}" 2>&1 </dev/null) ||
    package_fail "$signed: osslsigncode verify failed:"$'\n'"$report"
  grep -q '^Signature verification: ok' <<<"$report" ||
    package_fail "$signed: the signature does not verify:"$'\n'"$report"
  if [ -n "${SIGN_TIMESTAMP_URL:-}" ]; then
    grep -q '^Timestamp Server Signature verification: ok' <<<"$report" ||
      package_fail "$signed: no timestamp that verifies:"$'\n'"$report"
  else
    grep -q '^Timestamp is not available' <<<"$report" ||
      package_fail "$signed: a timestamp, though no SIGN_TIMESTAMP_URL was given"
  fi
  current=$(sed -n 's/^Current message digest *: *\([0-9A-F]*\).*/\1/p' <<<"$report" | head -1)
  calculated=$(sed -n 's/^Calculated message digest *: *\([0-9A-F]*\).*/\1/p' <<<"$report" | head -1)
  [ -n "$current" ] && [ "$current" = "$calculated" ] ||
    package_fail "$signed: the signed digest ($current) is not the program's ($calculated)"
  serial=$(openssl x509 -in "$certificate" -noout -serial | sed 's/^serial=0*//')
  issuer=$(openssl x509 -in "$certificate" -noout -issuer -nameopt compat | sed 's/^issuer=//')
  grep -qx $'\t\tSerial : 0*'"$serial" <<<"$report" &&
    grep -qxF $'\t\tIssuer : '"$issuer" <<<"$report" ||
    package_fail "$signed: the signer is not the certificate $certificate:"$'\n'"$report"
  osslsigncode remove-signature -in "$signed" -out "$signed.bare" >/dev/null 2>&1 </dev/null ||
    package_fail "$signed: cannot remove the signature"
  if ! cmp -s "$unsigned" "$signed.bare"; then
    rm -f "$signed.bare"
    package_fail "$signed without its signature is not its unsigned build $unsigned"
  fi
  rm -f "$signed.bare"
  sed -n 's/^\t\tSubject: //p' <<<"$report" | head -1
}
