#!/usr/bin/env bash
# Checks the installed executables under a bundle's Contents/ directory for
# what the application needs: the architecture (x86-64 unless the build was
# asked for others) and each program's oldest supported macOS, which the
# linker records as "minos" in the LC_BUILD_VERSION load command.
#
#   packaging/macos/check-binaries.sh stage/Contents [ARCHS]
set -euo pipefail

me=${0##*/}
fail() {
  printf '%s: %s\n' "$me" "$*" >&2
  exit 1
}

[ $# -ge 1 ] || fail "usage: $me CONTENTS_DIR [ARCHS]"
contents=$1
want_archs=${2:-x86_64}

minos() {
  otool -l "$1" | awk '$1 == "cmd" { build = ($2 == "LC_BUILD_VERSION") }
                       build && $1 == "minos" { print $2; exit }'
}

check() {
  local exe=$contents/$1 want_minos=$2 archs min
  [ -f "$exe" ] || fail "$exe: not installed"
  archs=$(lipo -archs "$exe")
  [ "$archs" = "$want_archs" ] || fail "$exe: architectures '$archs', expected '$want_archs'"
  min=$(minos "$exe")
  [ "$min" = "$want_minos" ] || fail "$exe: minimum macOS '$min', expected '$want_minos'"
  printf '%s: %s, macOS %s and later\n' "$exe" "$archs" "$min"
}

check MacOS/morvane-launcher 12.0
check Helpers/termrelay 15.0
