# Every unit-test executable and every fuzz target, for builds that need only
# those (the ThreadSanitizer and libFuzzer checks of scripts/test.sh).
add_custom_target(velmoran_unit_tests)
add_custom_target(velmoran_fuzz_targets)

# velmoran_module(<target> [DEPS libs...] [TEST_DEPS libs...] [FUZZ_DEPS libs...]
#                 [WHOLE_SUITES suites...])
#
# One static library from the *.cpp files of the calling folder but a
# program's main.cpp (an INTERFACE library when there are none), then, from
# the same folder:
#   tests/*_test.cpp   -> <target>_tests, CTest label "unit"
#   tests/*_itest.cpp  -> <target>_itests, CTest label "integration"; the
#                         WHOLE_SUITES each run as one CTest test
#   fuzz/*_fuzz.cpp    -> fuzz_<name> each, linked with FUZZ_DEPS too, CTest
#                         label "fuzz" (replays fuzz/corpus/<name>/ when it
#                         exists)
# Headers are included from the repository root.
function(velmoran_module target)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS;FUZZ_DEPS;WHOLE_SUITES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  if(srcs)
    add_library(${target} STATIC ${srcs})
    set_property(GLOBAL APPEND PROPERTY VELMORAN_LIBRARIES ${target})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${M_DEPS} Threads::Threads)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${M_DEPS} Threads::Threads)
  endif()
  velmoran_tests_of(${target} TEST_DEPS ${M_TEST_DEPS} WHOLE_SUITES ${M_WHOLE_SUITES})
  velmoran_fuzz_of(${target} ${M_FUZZ_DEPS})
endfunction()

# The standard library's headers take about half of a library file's compile
# time: every library of velmoran_module reuses one precompiled copy of the
# common ones, made by this otherwise empty library with the same flags.
# Called once all folders are added: a library whose symbols are hidden (a
# different code model) keeps its own compile. clang only: with gcc 12 the
# precompiled copy brings back false array-bounds warnings from inside
# std::string.
function(velmoran_share_lib_pch)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  add_library(velmoran_lib_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/lib_pch.cpp)
  velmoran_pch_without_timestamp(velmoran_lib_pch)
  target_link_libraries(velmoran_lib_pch PUBLIC Threads::Threads)
  target_precompile_headers(velmoran_lib_pch PRIVATE
    <algorithm> <atomic> <chrono> <cstdint> <cstdio> <cstring> <functional> <map> <memory> <mutex>
    <optional> <set> <string> <string_view> <thread> <vector>)
  get_property(libraries GLOBAL PROPERTY VELMORAN_LIBRARIES)
  foreach(library ${libraries})
    get_target_property(visibility ${library} CXX_VISIBILITY_PRESET)
    if(NOT visibility)
      target_precompile_headers(${library} REUSE_FROM velmoran_lib_pch)
    endif()
  endforeach()
endfunction()

# Without its time stamp a precompiled header can come from ccache.
function(velmoran_pch_without_timestamp target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -Xclang -fno-pch-timestamp)
  endif()
endfunction()

# velmoran_program(<program> <library>)
#
# The program of a composition root: the calling folder's main.cpp, which
# lists the program's parts, linked with the folder's library <library>.
function(velmoran_program program library)
  add_executable(${program} ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  target_link_libraries(${program} PRIVATE ${library})
endfunction()

# Under a sanitizer the test cases' own code is built without optimisation:
# it runs once per case and builds in about half the time; the code under
# test keeps the tree's flags. VELMORAN_TESTS_COMPILE_ONLY does the same in
# a tree that only compiles the tests to check them (CI's release tree: gcc's
# warnings), and neither links nor registers them.
set(VELMORAN_TEST_FLAGS)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13 AND NOT VELMORAN_SANITIZE)
  # gcc 12 at -O2 and above reports writes out of bounds inside std::string
  # where a test joins literals and numbers ("a" + std::to_string(i)), and
  # strings of a table of cases "maybe used uninitialized" when the table
  # goes: false positives of its array-bounds, stringop-overflow and
  # maybe-uninitialized checks, seen only in the tests' inlined string
  # handling. The code under test keeps them.
  set(VELMORAN_TEST_FLAGS -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-maybe-uninitialized)
endif()
if(VELMORAN_SANITIZE OR VELMORAN_TESTS_COMPILE_ONLY)
  list(APPEND VELMORAN_TEST_FLAGS -O0)
endif()

# The test framework's headers take about half of a test file's compile time:
# every test program reuses one precompiled copy of them, made by this
# otherwise empty program with the test programs' flags.
function(velmoran_test_pch)
  if(NOT VELMORAN_TESTS OR TARGET velmoran_test_pch)
    return()
  endif()
  # Of the kind of the test programs, whose code model it must share.
  if(VELMORAN_TESTS_COMPILE_ONLY)
    add_library(velmoran_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
  else()
    add_executable(velmoran_test_pch ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
  endif()
  target_compile_options(velmoran_test_pch PRIVATE ${VELMORAN_TEST_FLAGS})
  velmoran_pch_without_timestamp(velmoran_test_pch)
  target_link_libraries(velmoran_test_pch PRIVATE GTest::gmock GTest::gtest Threads::Threads)
  target_precompile_headers(velmoran_test_pch PRIVATE
    <gmock/gmock.h> <gtest/gtest.h>
    <algorithm> <atomic> <chrono> <cstdint> <cstring> <functional> <map> <memory> <mutex> <set>
    <string> <thread> <vector>)
endfunction()

# One test program of `target` from `sources`, in CTest with `label`. Each
# test case is a CTest test of its own, but the suites listed in
# WHOLE_SUITES: a suite that starts an expensive set of servers once in its
# SetUpTestSuite runs as one CTest test "<Suite>.*" (its cases together, in
# one process), with a longer time limit.
function(velmoran_test_program exe label)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;WHOLE_SUITES" ${ARGN})
  velmoran_test_pch()
  if(VELMORAN_TESTS_COMPILE_ONLY)
    add_library(${exe} OBJECT ${T_SOURCES})
  else()
    add_executable(${exe} ${T_SOURCES})
  endif()
  target_compile_options(${exe} PRIVATE ${VELMORAN_TEST_FLAGS})
  target_precompile_headers(${exe} REUSE_FROM velmoran_test_pch)
  target_link_libraries(${exe} PRIVATE ${T_LIBS} velmoran_testsupport GTest::gmock GTest::gtest_main)
  if(VELMORAN_TESTS_COMPILE_ONLY)
    return()
  endif()
  set(whole)
  foreach(suite ${T_WHOLE_SUITES})
    add_test(NAME ${suite}.* COMMAND ${exe} --gtest_filter=${suite}.*)
    set_tests_properties(${suite}.* PROPERTIES LABELS ${label} TIMEOUT 1800)
    list(APPEND whole ${suite}.*)
  endforeach()
  if(whole)
    list(JOIN whole ":" filter)
    gtest_discover_tests(${exe} TEST_FILTER -${filter} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60)
  elseif(label STREQUAL "unit")
    # Unit cases are short: one CTest test per suite (suite_tests.cmake).
    # Listing the suites needs no leak check at the program's exit.
    set(listed ${CMAKE_CURRENT_BINARY_DIR}/${exe}_suites.cmake)
    add_custom_command(TARGET ${exe} POST_BUILD BYPRODUCTS ${listed}
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
              ${CMAKE_COMMAND} -D EXE=$<TARGET_FILE:${exe}> -D OUT=${listed} -D LABEL=${label}
              -D WORKDIR=${CMAKE_CURRENT_BINARY_DIR} -P ${PROJECT_SOURCE_DIR}/cmake/suite_tests.cmake
      VERBATIM)
    set(include ${CMAKE_CURRENT_BINARY_DIR}/${exe}_include.cmake)
    file(WRITE ${include} "if(EXISTS \"${listed}\")\n  include(\"${listed}\")\nelse()\n"
                          "  add_test(${exe}_NOT_BUILT ${exe}_NOT_BUILT)\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
  else()
    gtest_discover_tests(${exe} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

function(velmoran_tests_of target)
  cmake_parse_arguments(M "" "" "TEST_DEPS;WHOLE_SUITES" ${ARGN})
  if(NOT VELMORAN_TESTS)
    return()
  endif()
  file(GLOB unit CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB integ CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_itest.cpp)
  if(unit)
    velmoran_test_program(${target}_tests unit SOURCES ${unit} LIBS ${target} ${M_TEST_DEPS})
    add_dependencies(velmoran_unit_tests ${target}_tests)
  endif()
  if(integ)
    velmoran_test_program(${target}_itests integration SOURCES ${integ} LIBS ${target} ${M_TEST_DEPS}
      WHOLE_SUITES ${M_WHOLE_SUITES})
  endif()
endfunction()

# Fuzz targets define LLVMFuzzerTestOneInput. With VELMORAN_FUZZ (clang) they
# link libFuzzer; otherwise a small driver replays files given on the command
# line, so every tree with tests compiles them and CTest replays their corpus.
# A tree without tests (the release tree of scripts/run.sh) has none.
# velmoran_fuzz_of(<target> [libs...]): the fuzz targets link <target> and libs.
function(velmoran_fuzz_of target)
  if(NOT VELMORAN_TESTS AND NOT VELMORAN_FUZZ)
    return()
  endif()
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  foreach(src ${fuzzers})
    get_filename_component(base ${src} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" name ${base})
    set(exe fuzz_${name})
    if(VELMORAN_TESTS_COMPILE_ONLY AND NOT VELMORAN_FUZZ)
      add_library(${exe} OBJECT ${src})
    else()
      add_executable(${exe} ${src})
      add_dependencies(velmoran_fuzz_targets ${exe})
    endif()
    target_link_libraries(${exe} PRIVATE ${target} ${ARGN})
    if(VELMORAN_FUZZ)
      target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
    else()
      # A replay target's own code is built with the tests' flags; with
      # clang also with the tests' precompiled headers, which halve its
      # compile time (gcc loads its far larger copy more slowly than it
      # compiles the headers a fuzz target includes).
      target_compile_options(${exe} PRIVATE ${VELMORAN_TEST_FLAGS})
      if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        velmoran_test_pch()
        # The headers were compiled with the test framework's definitions,
        # which come with it (none of its code is used).
        target_link_libraries(${exe} PRIVATE GTest::gtest)
        target_precompile_headers(${exe} REUSE_FROM velmoran_test_pch)
      endif()
      if(VELMORAN_TESTS_COMPILE_ONLY)
        continue()
      endif()
      target_link_libraries(${exe} PRIVATE velmoran_fuzz_driver)
    endif()
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
    if(VELMORAN_TESTS AND EXISTS ${corpus})
      if(VELMORAN_FUZZ)
        add_test(NAME ${exe}.replay COMMAND ${exe} -runs=0 ${corpus})
      else()
        add_test(NAME ${exe}.replay COMMAND ${exe} ${corpus})
      endif()
      set_tests_properties(${exe}.replay PROPERTIES LABELS fuzz)
    endif()
  endforeach()
endfunction()

# velmoran_add_folders(<folder>...)
#
# Adds each listed folder of the calling directory; a listed folder without a
# CMakeLists.txt stops the configuration.
function(velmoran_add_folders)
  foreach(dir ${ARGN})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      message(FATAL_ERROR "Listed folder ${CMAKE_CURRENT_SOURCE_DIR}/${dir} has no CMakeLists.txt")
    endif()
    add_subdirectory(${dir})
  endforeach()
endfunction()

# velmoran_test_needs(<module target> [AGENT] [TEST_ENGINES])
#
# What the module's tests (unit and integration) run against, built before
# them:
#   AGENT         a real management agent: nvma and nvmactl, with
#                 tests/support/agent (NVMA_BINARY, NVMACTL_BINARY).
#   TEST_ENGINES  engine modules: the libclamav and libyara modules and the
#                 scripted test module (SCANFW_CLAMAV_MODULE, SCANFW_YARA_MODULE,
#                 SCANFW_TESTEMX, SCANFW_TESTEMX_U, SCANFW_TESTEMX_NOEX,
#                 SCANFW_TESTEMX_NOSTATUS).
function(velmoran_test_needs target)
  cmake_parse_arguments(N "AGENT;TEST_ENGINES" "" "" ${ARGN})
  foreach(tests ${target}_tests ${target}_itests)
    if(TARGET ${tests})
      if(N_AGENT)
        target_link_libraries(${tests} PRIVATE velmoran_test_agent)
      endif()
      if(N_TEST_ENGINES)
        target_link_libraries(${tests} PRIVATE velmoran_test_engines)
      endif()
    endif()
  endforeach()
endfunction()

# velmoran_soname(<variable> <library file>)
#
# The soname of a shared library (for a library loaded at run time instead of
# linked); the file's own name when it has none.
function(velmoran_soname variable library)
  get_filename_component(real ${library} REALPATH)
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${real} OUTPUT_VARIABLE dump ERROR_QUIET)
  if(dump MATCHES "SONAME +([^ \n]+)")
    set(${variable} ${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    get_filename_component(name ${library} NAME)
    set(${variable} ${name} PARENT_SCOPE)
  endif()
endfunction()
