# Compile and link options of this project's own targets, kept off the
# directory and the cache so that keystow also builds inside a larger tree
# without imposing its options on it.
#
# keystow_flags carries warnings and the sanitizer and fuzzer
# instrumentation; keystow_adopt_targets() links it into every target this
# project defines, including those of the simulator, the tests, the fuzzers
# and the benchmarks, and gives each executable its place at the top of the
# build directory unless it names another one.

if(KEYSTOW_STATIC_RUNTIME AND (KEYSTOW_SANITIZE OR KEYSTOW_FUZZ))
  message(FATAL_ERROR
    "KEYSTOW_STATIC_RUNTIME=ON cannot be combined with KEYSTOW_SANITIZE or KEYSTOW_FUZZ: "
    "the sanitizer runtimes need the shared C++ runtime. Configure with "
    "-DKEYSTOW_STATIC_RUNTIME=OFF (the asan and fuzz presets do).")
endif()

add_library(keystow_flags INTERFACE)
target_compile_options(keystow_flags INTERFACE -Wall -Wextra)
# No build path in what is built: file names in the debug information, in
# __FILE__ and in the object files' directories are relative to the source
# or build directory (the later mapping, of the build directory inside the
# source directory, wins), so that builds of one commit in two directories
# make the same files.
# __DATE__ and __TIME__ would differ from build to build: -Wdate-time
# warns of them.
target_compile_options(keystow_flags INTERFACE
  -ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=. -Wdate-time)

if(KEYSTOW_SANITIZE OR KEYSTOW_FUZZ)
  set(_keystow_sanitizers -fsanitize=address,undefined -fno-sanitize-recover=all)
  target_compile_options(keystow_flags INTERFACE ${_keystow_sanitizers} -fno-omit-frame-pointer)
  target_link_options(keystow_flags INTERFACE ${_keystow_sanitizers})
endif()
if(KEYSTOW_FUZZ)
  # Coverage feedback for libFuzzer in every unit; only the fuzz targets get its main.
  target_compile_options(keystow_flags INTERFACE -fsanitize=fuzzer-no-link)
endif()

# The hardening a Debian package is expected to carry, for what is shipped
# (keystow_harden_targets). Fortified calls need the optimiser (glibc warns
# without it), and the sanitizers bring checks of their own, so neither a
# debug nor a sanitizer build gets them.
add_library(keystow_hardening INTERFACE)
if(NOT KEYSTOW_SANITIZE AND NOT KEYSTOW_FUZZ)
  target_compile_options(keystow_hardening INTERFACE -fstack-protector-strong
    "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  target_link_options(keystow_hardening INTERFACE LINKER:-z,relro,-z,now)
endif()

# Position-independent executables, as the distribution builds them.
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

# A search path without empty entries (a ';' or ':' list, as CMake and the
# loader write them): the dynamic loader takes an empty entry for the
# current directory. A ':' inside a generator expression is left alone.
function(keystow_drop_empty_entries target property)
  get_target_property(_path ${target} ${property})
  if(NOT _path)
    return()
  endif()
  if(_path MATCHES "\\$<")
    set(_entries "${_path}")
  else()
    string(REPLACE ":" ";" _entries "${_path}")
  endif()
  list(REMOVE_ITEM _entries "")
  set_property(TARGET ${target} PROPERTY ${property} "${_entries}")
endfunction()

# Links keystow_flags into every target defined in DIR and the directories
# below it, and places each executable without an output directory of its
# own at the top of the project's build directory.
#
# The search paths carry no empty entry, whatever is configured: an empty
# one in CMAKE_BUILD_RPATH or CMAKE_INSTALL_RPATH is dropped, and a target
# that is linked with its build RPATH is never installed (what is installed
# is linked apart, with its install RPATH), so it gets no install RPATH:
# CMake would otherwise pad its build RPATH with empty entries to the
# install RPATH's length, for a rewrite at install time that never comes.
function(keystow_adopt_targets dir)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_target IN LISTS _targets)
    get_target_property(_type ${_target} TYPE)
    if(NOT _type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(_own_flags ${_target} KEYSTOW_OWN_FLAGS)
    if(NOT _own_flags)
      target_link_libraries(${_target} PRIVATE keystow_flags)
    endif()
    if(_type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
      keystow_drop_empty_entries(${_target} BUILD_RPATH)
      get_target_property(_with_install_rpath ${_target} BUILD_WITH_INSTALL_RPATH)
      if(_with_install_rpath)
        keystow_drop_empty_entries(${_target} INSTALL_RPATH)
      else()
        set_property(TARGET ${_target} PROPERTY INSTALL_RPATH "")
      endif()
    endif()
    if(_type STREQUAL "EXECUTABLE")
      get_target_property(_output_dir ${_target} RUNTIME_OUTPUT_DIRECTORY)
      if(NOT _output_dir)
        set_target_properties(${_target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
      endif()
    endif()
  endforeach()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_subdir IN LISTS _subdirs)
    keystow_adopt_targets(${_subdir})
  endforeach()
endfunction()

# Links keystow_hardening into each of the named targets that exists.
function(keystow_harden_targets)
  foreach(_target IN LISTS ARGN)
    if(TARGET ${_target})
      target_link_libraries(${_target} PRIVATE keystow_hardening)
    endif()
  endforeach()
endfunction()
