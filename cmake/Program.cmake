# Settings shared by the two shipped programs and by everything else we compile.

# High warnings for every target of ours.
function(morvane_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow
    -Wcast-qual -Wformat=2 -Wundef -Wold-style-cast)
  # g++ 12 at -O2 and above reports false overlaps inside std::string's own
  # code (its bug 105329); the programs, which use no std::string, keep it.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  if(MORVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# On Apple platforms, the oldest macOS that a target supports, set on that
# target alone (compile and link), never through the global variable, since
# the two programs support different releases. A toolchain with several
# SDKs (the macOS cross build's) picks the target's SDK here too.
function(morvane_macos_min target macos_min)
  if(APPLE)
    target_compile_options(${target} PRIVATE -mmacosx-version-min=${macos_min})
    target_link_options(${target} PRIVATE -mmacosx-version-min=${macos_min})
    if(COMMAND morvane_macos_sdk)
      morvane_macos_sdk(${target} ${macos_min})
    endif()
  endif()
endfunction()

# A shipped program: C++20 without exceptions or RTTI, linked by the C driver
# so that the C++ runtime library is neither linked nor loaded at run time
# (a use of it fails the link instead of slipping in). On Apple platforms the
# deployment target and the architectures are set on this target alone: the
# tests build for the Mac they run on (and link its googletest), while what
# ships is x86-64 on every Mac.
function(morvane_program target macos_min)
  morvane_warnings(${target})
  # The project's version, the one place the programs learn it.
  target_compile_definitions(${target} PRIVATE MORVANE_VERSION="${PROJECT_VERSION}")
  # Not for every target: g++ 12 at -O2 reports false null dereferences and
  # overlaps inside the C++ library's own headers, which the programs avoid.
  target_compile_options(${target} PRIVATE -Wnull-dereference -fno-exceptions -fno-rtti)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wrestrict)
  endif()
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
  if(APPLE)
    set_target_properties(${target} PROPERTIES OSX_ARCHITECTURES "${MORVANE_OSX_ARCHITECTURES}")
  endif()
  morvane_macos_min(${target} ${macos_min})
endfunction()

# CMake adds the C++ compiler's implicit link libraries (the C++ runtime) to
# a C link of C++ objects. Left out, a use of the C++ runtime in a shipped
# program fails the link, and the library is never loaded at run time.
# Targets linked by the C++ driver (tests, benchmarks) are not affected.
# Sanitized builds keep it: UndefinedBehaviorSanitizer's function-type checks
# refer to the C++ runtime's type information.
if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  set(CMAKE_CXX_IMPLICIT_LINK_LIBRARIES "")
endif()
