# Cross build for x86-64 macOS on Linux (preset macos-cross): Debian's clang
# 14 compiles, its Mach-O linker ld64.lld links, against the SDKs that
# scripts/macos-sysroot lays out in build/macos-sdk/ (Darwin's headers,
# libSystem's link stub, libc++'s headers). It builds and links the shipped
# programs as on a Mac, so that what differs there (Apple's headers and
# declarations, a per-program deployment target, libSystem as the only
# library) fails here first. Nothing it builds runs here.
#
# Two SDKs, MacOSX12.sdk and MacOSX13.sdk, since the programs support
# different macOS releases. Each program compiles and links against the
# newest SDK not newer than the oldest macOS it supports (the oldest SDK if
# all are newer; morvane_macos_sdk below, called beside the program's own
# deployment target): the launcher (macOS 12) against 12, so that a call
# macOS 12 lacks does not even compile; termrelay (macOS 15) against 13, the
# newest there is (the calls termrelay makes are the same in 15). CMake
# itself knows one sysroot for the whole tree, the newest SDK: whatever sets
# no SDK of its own uses it (CMake's checks, the tests' syntax check). The
# SDK directories are named as on a Mac, so that clang, as Apple's does,
# takes the SDK's release as the deployment target where a target sets none.

set(CMAKE_SYSTEM_NAME Darwin)
# The architecture of the Mac the build is for, which is what every target
# but the shipped programs (x86-64 on their own) is built for: arm64 builds
# as on Apple silicon.
set(MORVANE_MACOS_HOST_ARCH x86_64 CACHE STRING "The Mac's own architecture: x86_64 or arm64")
# CMake's checks read this file again in a project of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MORVANE_MACOS_HOST_ARCH)
set(CMAKE_SYSTEM_PROCESSOR ${MORVANE_MACOS_HOST_ARCH})

get_filename_component(sdk_dir "${CMAKE_CURRENT_LIST_DIR}/../../build/macos-sdk" ABSOLUTE)
set(MORVANE_MACOS_SDK_DIR "${sdk_dir}" CACHE PATH "Where scripts/macos-sysroot laid out the SDKs")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MORVANE_MACOS_SDK_DIR)
# The releases that scripts/macos-sysroot lays out, oldest first.
set(MORVANE_MACOS_SDK_RELEASES 12 13)
foreach(release IN LISTS MORVANE_MACOS_SDK_RELEASES)
  if(NOT EXISTS "${MORVANE_MACOS_SDK_DIR}/MacOSX${release}.sdk/usr/lib/libSystem.tbd")
    message(FATAL_ERROR "No macOS ${release} SDK in ${MORVANE_MACOS_SDK_DIR}: run scripts/macos-sysroot")
  endif()
endforeach()
set(CMAKE_OSX_SYSROOT "${MORVANE_MACOS_SDK_DIR}/MacOSX13.sdk")

# The triple names no release, which would override each program's own
# -mmacosx-version-min; and "darwin" rather than "macos", with which clang
# would assume an ancient release where a target sets none (CMake's checks,
# the tests) instead of the SDK's.
set(triple ${MORVANE_MACOS_HOST_ARCH}-apple-darwin)
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_C_COMPILER_TARGET ${triple})
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_CXX_COMPILER_TARGET ${triple})
set(CMAKE_AR llvm-ar-14 CACHE FILEPATH "")
set(CMAKE_RANLIB llvm-ranlib-14 CACHE FILEPATH "")
set(CMAKE_INSTALL_NAME_TOOL llvm-install-name-tool-14 CACHE FILEPATH "")

# libc++, as on a Mac, from its own headers rather than the host's C++
# library. The headers come without their build configuration, which the
# defines give: libc++'s usual ABI, and no vendor availability markings
# (this copy of the headers does not have Apple's).
set(CMAKE_CXX_FLAGS_INIT
    "-stdlib=libc++ -nostdinc++ -isystem ${MORVANE_MACOS_SDK_DIR}/libcxx/include -isystem ${MORVANE_MACOS_SDK_DIR}/libcxxabi/include -D_LIBCPP_ABI_VERSION=1 -D_LIBCPP_ABI_NAMESPACE=__1 -D_LIBCPP_HAS_NO_VENDOR_AVAILABILITY_ANNOTATIONS")
# Only libc++'s headers are here, not the library: CMake's checks compile
# without linking. The shipped programs link with the C driver and need none.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# For a Darwin target, clang runs ld64.lld, which lies beside it.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld")
endforeach()

set(CMAKE_FIND_ROOT_PATH "${CMAKE_OSX_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Called by morvane_macos_min (cmake/Program.cmake) beside the target's
# deployment target. Its -isysroot comes after CMake's on the command line,
# and clang takes the last.
function(morvane_macos_sdk target macos_min)
  set(chosen "")
  foreach(release IN LISTS MORVANE_MACOS_SDK_RELEASES)
    if(NOT chosen OR release VERSION_LESS_EQUAL macos_min)
      set(chosen ${release})
    endif()
  endforeach()
  set(sdk "${MORVANE_MACOS_SDK_DIR}/MacOSX${chosen}.sdk")
  target_compile_options(${target} PRIVATE "SHELL:-isysroot ${sdk}")
  target_link_options(${target} PRIVATE "SHELL:-isysroot ${sdk}")
endfunction()
