# What `cmake --install` lays out under its prefix: the inside of the
# application bundle (Contents/). The programs install themselves (the
# launcher into MacOS/, termrelay into Helpers/ beside the application's
# morvane-host); the manuals and the licence go here, into Resources/, where
# a bundle keeps everything that is not code (code signing seals it as
# resources there), and Info.plist to the top (morvane_info_plist).
# The layout is the same on every platform, so that the demonstration and
# the tests run the installed tree. Included before the programs, so that
# this check runs before anything is copied.

# Any other prefix, the default /usr/local first of all, would get MacOS/,
# Helpers/ and Resources/ scattered into it. The prefix is the one given to
# `cmake --install --prefix` (or at configure time); DESTDIR does not count.
install(CODE [[
  string(REGEX REPLACE "/+$" "" morvane_prefix "${CMAKE_INSTALL_PREFIX}")
  get_filename_component(morvane_prefix_name "${morvane_prefix}" NAME)
  if(NOT morvane_prefix_name STREQUAL "Contents")
    message(FATAL_ERROR "install prefix '${CMAKE_INSTALL_PREFIX}' is not an application bundle's "
      "Contents directory; nothing was installed. Pass one: "
      "cmake --install BUILD --prefix App.app/Contents "
      "(to look at the layout: --prefix BUILD/stage/Contents)")
  endif()
]] ALL_COMPONENTS)

install(FILES
  ${PROJECT_SOURCE_DIR}/docs/man/morvane-launcher.1
  ${PROJECT_SOURCE_DIR}/docs/man/termrelay.1
  DESTINATION Resources/man/man1)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION Resources/licenses RENAME morvane-launcher-and-termrelay.txt)

# The bundle's Info.plist, at the top of Contents/: `executable` as the
# bundle's executable, the project's version, and the oldest macOS that the
# executable runs on. The identifier and the name are the application's:
# whoever assembles it sets them here or edits the file (docs/packaging.md).
set(MORVANE_BUNDLE_ID "com.morvane.app" CACHE STRING "the bundle's CFBundleIdentifier")
set(MORVANE_BUNDLE_NAME "morvane" CACHE STRING "the bundle's CFBundleName")
function(morvane_info_plist executable macos_min)
  set(MORVANE_BUNDLE_EXECUTABLE ${executable})
  set(MORVANE_BUNDLE_MACOS_MIN ${macos_min})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/macos/Info.plist.in
                 ${PROJECT_BINARY_DIR}/Info.plist @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/Info.plist DESTINATION .)
endfunction()

# Signing for distribution, on Apple platforms only and only on request:
# `cmake --build BUILD --target sign` signs the built executables, which
# `cmake --install` then copies unchanged. The identity is a setting of the
# signing machine (this cache variable, or the environment variable of the
# same name), never part of the repository; with neither, the script skips.
# The signatures' identifiers start with MORVANE_SIGN_ID_PREFIX (cache or
# environment; the script has a default).
if(APPLE)
  set(MORVANE_SIGN_IDENTITY "" CACHE STRING
    "codesign identity for the `sign` target (empty: use the environment variable, or skip)")
  set(MORVANE_SIGN_ID_PREFIX "" CACHE STRING
    "reverse-DNS prefix of the signatures' identifiers (empty: the environment variable, or the default)")
  set(sign_env)
  foreach(setting MORVANE_SIGN_IDENTITY MORVANE_SIGN_ID_PREFIX)
    if(${setting})
      list(APPEND sign_env "${setting}=${${setting}}")
    endif()
  endforeach()
  if(sign_env)
    list(PREPEND sign_env ${CMAKE_COMMAND} -E env)
  endif()
  add_custom_target(sign
    COMMAND ${sign_env} ${PROJECT_SOURCE_DIR}/packaging/macos/sign-and-verify.sh
            $<TARGET_FILE:morvane-launcher> $<TARGET_FILE:termrelay>
    DEPENDS morvane-launcher termrelay
    COMMENT "Signing morvane-launcher and termrelay (hardened runtime, no entitlements)"
    VERBATIM)
endif()
