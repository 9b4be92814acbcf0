#!/usr/bin/env bash
# Checks the installed executables under a bundle's Contents/ directory for
# what the application needs: Mach-O executables of the architectures
# wanted (x86-64 unless the build was asked for others), each program's
# oldest supported macOS, which the linker records as platform macOS (1) and
# "minos" in the LC_BUILD_VERSION load command, and libSystem as the only
# library loaded (no C++ runtime, nothing from outside the system).
#
#   packaging/macos/check-binaries.sh stage/Contents [ARCHS]
#
# On a Mac it uses Xcode's otool and lipo; elsewhere LLVM's, named through
# the environment (the macOS cross build does: OTOOL=llvm-otool-14
# LIPO=llvm-lipo-14).
set -euo pipefail

me=${0##*/}
fail() {
  printf '%s: %s\n' "$me" "$*" >&2
  exit 1
}

[ $# -ge 1 ] || fail "usage: $me CONTENTS_DIR [ARCHS]"
contents=$1
want_archs=${2:-x86_64}
otool=${OTOOL:-otool}
lipo=${LIPO:-lipo}

# "platform minos" of the first LC_BUILD_VERSION command. The platform reads
# "1" in Xcode's otool and "macos" in LLVM's.
build_version() {
  "$otool" -l "$1" | awk '$1 == "cmd" { build = ($2 == "LC_BUILD_VERSION") }
                          build && $1 == "platform" { platform = $2 }
                          build && $1 == "minos" { print platform, $2; exit }'
}

check() {
  local exe=$contents/$1 want_minos=$2 archs version libs
  [ -f "$exe" ] || fail "$exe: not installed"
  # LLVM's lipo ends the list with a blank.
  archs=$("$lipo" -archs "$exe" | xargs)
  [ "$archs" = "$want_archs" ] || fail "$exe: architectures '$archs', expected '$want_archs'"
  "$otool" -hv "$exe" | grep -qw EXECUTE || fail "$exe: not a Mach-O executable"
  version=$(build_version "$exe")
  case $version in
  "1 $want_minos" | "macos $want_minos") ;;
  *) fail "$exe: platform and minimum macOS '$version', expected macOS $want_minos" ;;
  esac
  # otool -L prints a line ending in a colon for each architecture, then one
  # library a line.
  libs=$("$otool" -L "$exe" | awk '!/:$/ { print $1 }' | sort -u | xargs)
  [ "$libs" = /usr/lib/libSystem.B.dylib ] ||
    fail "$exe: loads $libs, expected /usr/lib/libSystem.B.dylib alone"
  printf '%s: %s, macOS %s and later, libSystem alone\n' "$exe" "$archs" "$want_minos"
}

check MacOS/morvane-launcher 12.0
check Helpers/termrelay 15.0
