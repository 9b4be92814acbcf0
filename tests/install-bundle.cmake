# Installs the build tree as the inside of an application bundle, afresh:
# `cmake --install` skips a file whose time stamp matches the installed one,
# so a program rebuilt within the same second as the last install would
# otherwise leave the old one in place under test.
#   cmake -DBUILD_DIR=... -DBUNDLE_DIR=... -P install-bundle.cmake
file(REMOVE_RECURSE "${BUNDLE_DIR}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${BUNDLE_DIR}"
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
