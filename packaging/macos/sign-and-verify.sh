#!/usr/bin/env bash
# Signs the shipped executables for distribution and checks the result:
# hardened runtime, a secure timestamp, no entitlements, its identifier, and
# no --deep (each executable is signed on its own, as what it is).
#
#   MORVANE_SIGN_IDENTITY='Developer ID Application: ...' \
#     packaging/macos/sign-and-verify.sh Contents/MacOS/morvane-launcher Contents/Helpers/termrelay
#
# The identity is a setting of the machine that signs (an environment
# variable, or the MORVANE_SIGN_IDENTITY cache variable through the `sign`
# build target), never part of the repository. Without one, nothing is signed
# and the script says so and succeeds, so that builds without a certificate
# go on. The identity "-" signs ad hoc: it exercises this script on any Mac,
# but such a signature carries no timestamp and is not for distribution.
#
# Each signature's identifier is MORVANE_SIGN_ID_PREFIX (reverse-DNS,
# default com.morvane), a dot and the executable's file name:
# com.morvane.termrelay, for one. Without it codesign would make one up from
# the file name alone.
#
# Whoever assembles the application signs from the inside out, since each
# signature seals what lies inside it, and a later signature of something
# inside breaks the one around it:
#   1. the helpers: this script on Contents/Helpers/termrelay, and the same
#      (--options runtime --timestamp) for morvane-host and anything else
#      in Contents/Helpers;
#   2. then the bundle itself:
#        codesign --force --options runtime --timestamp --sign IDENTITY App.app
#      The launcher is the bundle's main executable, so this signs it anew,
#      under the bundle's identifier: the signature this script gave it
#      does not survive (signing it here still checks it can be signed);
#   3. then check the whole:
#        codesign --verify --deep --strict --verbose=2 App.app
#        spctl -a -t exec -vv App.app   (accepted once notarized)
set -euo pipefail

me=${0##*/}
say() { printf '%s: %s\n' "$me" "$*" >&2; }
fail() {
  say "$*"
  exit 1
}

[ $# -gt 0 ] || fail "usage: $me EXECUTABLE..."

identity=${MORVANE_SIGN_IDENTITY:-}
if [ -z "$identity" ]; then
  say "no signing identity (set MORVANE_SIGN_IDENTITY): skipping signing of $*"
  exit 0
fi
command -v codesign >/dev/null || fail "codesign not found: signing needs macOS"
id_prefix=${MORVANE_SIGN_ID_PREFIX:-com.morvane}

# Ad-hoc signatures cannot carry a secure timestamp.
timestamp=(--timestamp)
[ "$identity" = "-" ] && timestamp=(--timestamp=none)

for exe in "$@"; do
  [ -f "$exe" ] || fail "$exe: no such file"
  codesign --force --options runtime "${timestamp[@]}" \
    --identifier "$id_prefix.${exe##*/}" --sign "$identity" "$exe"
done

for exe in "$@"; do
  codesign --verify --strict --verbose=2 "$exe" || fail "$exe: signature does not verify"

  details=$(codesign --display --verbose=4 "$exe" 2>&1)
  grep -qxF "Identifier=$id_prefix.${exe##*/}" <<<"$details" ||
    fail "$exe: identifier is not $id_prefix.${exe##*/}"
  # The CodeDirectory line reads e.g. "flags=0x10000(runtime)".
  grep -Eq '^CodeDirectory .*flags=0x[0-9a-f]+\([^)]*runtime' <<<"$details" ||
    fail "$exe: the hardened runtime flag is missing"
  if [ "$identity" != "-" ]; then
    grep -q '^Timestamp=' <<<"$details" || fail "$exe: no secure timestamp"
  fi

  # With no entitlements, the entitlements display prints nothing on
  # standard output (only the "Executable=" line on standard error).
  entitlements=$(codesign --display --entitlements - "$exe" 2>/dev/null)
  [ -z "$entitlements" ] || fail "$exe: carries entitlements: $entitlements"

  say "$exe: signed as $id_prefix.${exe##*/}, hardened runtime, no entitlements"
done
