# The oldest compilers and GoogleTest that keystow is known to build and pass
# its tests with, checked at configure time so that a machine that lacks one
# is told what to install instead of failing in the middle of a build.
# cmake_minimum_required() at the top of CMakeLists.txt covers CMake itself.

set(KEYSTOW_MIN_GCC 11)
set(KEYSTOW_MIN_CLANG 13)
set(KEYSTOW_MIN_GTEST 1.12)
set(_keystow_install_hint
    "on Debian, tools/install-deps.sh build installs what the build needs")

# Both C and C++ are checked: the simulator library and the benchmark
# baselines are linked by the C driver. Other compilers are not checked.
foreach(_lang IN ITEMS C CXX)
  set(_id ${CMAKE_${_lang}_COMPILER_ID})
  set(_version ${CMAKE_${_lang}_COMPILER_VERSION})
  if(_id STREQUAL "GNU")
    set(_minimum ${KEYSTOW_MIN_GCC})
    set(_name "GCC")
  elseif(_id STREQUAL "Clang")
    set(_minimum ${KEYSTOW_MIN_CLANG})
    set(_name "Clang")
  else()
    continue()
  endif()
  if(_version VERSION_LESS _minimum)
    message(FATAL_ERROR
      "keystow needs ${_name} ${_minimum} or newer; the ${_lang} compiler "
      "${CMAKE_${_lang}_COMPILER} is ${_name} ${_version}. Install a newer one "
      "(${_keystow_install_hint}), or name it with -DCMAKE_C_COMPILER=... -DCMAKE_CXX_COMPILER=...")
  endif()
endforeach()

# The tests need GoogleTest; say so here rather than with find_package's
# own message about a missing GTestConfig.cmake.
if(KEYSTOW_BUILD_TESTS)
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    message(FATAL_ERROR
      "The tests need GoogleTest ${KEYSTOW_MIN_GTEST} or newer, which was not found. "
      "Install it (the Debian package libgtest-dev; tools/install-deps.sh build does), "
      "or configure with -DKEYSTOW_BUILD_TESTS=OFF to build without the tests.")
  endif()
  if(GTest_VERSION AND GTest_VERSION VERSION_LESS KEYSTOW_MIN_GTEST)
    message(FATAL_ERROR
      "The tests need GoogleTest ${KEYSTOW_MIN_GTEST} or newer; found ${GTest_VERSION}. "
      "Install a newer one, or configure with -DKEYSTOW_BUILD_TESTS=OFF.")
  endif()
endif()
