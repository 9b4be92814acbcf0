#!/usr/bin/env bash
# Signs the shipped executables for distribution and checks the result:
# hardened runtime, a secure timestamp, no entitlements, and no --deep (each
# executable is signed on its own, as what it is).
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

# Ad-hoc signatures cannot carry a secure timestamp.
timestamp=(--timestamp)
[ "$identity" = "-" ] && timestamp=(--timestamp=none)

for exe in "$@"; do
  [ -f "$exe" ] || fail "$exe: no such file"
  codesign --force --options runtime "${timestamp[@]}" --sign "$identity" "$exe"
done

for exe in "$@"; do
  codesign --verify --strict --verbose=2 "$exe" || fail "$exe: signature does not verify"

  details=$(codesign --display --verbose=4 "$exe" 2>&1)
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

  say "$exe: signed, hardened runtime, no entitlements"
done
