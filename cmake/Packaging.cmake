# What `cmake --install` lays out under its prefix: the inside of the
# application bundle (Contents/). The programs install themselves (the
# launcher into MacOS/, termrelay into Helpers/ beside the application's
# morvane-host); the manuals go here, into Resources/, where a bundle keeps
# everything that is not code (code signing seals it as resources there).
# The layout is the same on every platform, so that the demonstration and
# the tests run the installed tree.
install(FILES
  ${PROJECT_SOURCE_DIR}/docs/man/morvane-launcher.1
  ${PROJECT_SOURCE_DIR}/docs/man/termrelay.1
  DESTINATION Resources/man/man1)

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
