# Helpers shared by every module.
#
#   pilsar_module(<name> SOURCES ... [DEPS ...])
#     A static library pilsar_<name> (alias pilsar::<name>) whose headers are
#     included as "<name>/<header>.hpp" from the src/ root.
#
#   pilsar_test(<name> SOURCES ... [DEPS ...] [TIMEOUT s] [WRAPPER script args...])
#     A GoogleTest executable registered with CTest. WRAPPER runs the test binary
#     through a script (for example one that starts a display or a sound server).
#
#   pilsar_timeout(<test> <seconds>)
#     Sets a test's time limit: the seconds it may take on a quiet machine, times
#     PILSAR_TIMEOUT_SCALE.
#
#   pilsar_bench(<name> SOURCES ... [DEPS ...])
#     A benchmark program (not run by the tests).
#
#   pilsar_pch(<target> [TEST])
#     Makes <target> use the shared precompiled header (TEST: the tests' one).
#     The helpers above call it; call it for targets made with add_library.
#     g++ 12 forgets inside a precompiled header that the standard headers are
#     system headers, and may then report false -Warray-bounds or -Wstringop-*
#     faults in std::string code inlined into a file. Tests, which build many
#     strings, go without those warnings; a module file that meets them gets
#     the source property SKIP_PRECOMPILE_HEADERS.
#
#   pilsar_uses_xlib(<source>...)
#     Keeps sources that include Xlib out of the combined files of PILSAR_UNITY.

option(PILSAR_UNITY "Compile each target as a few files that include its sources (faster full builds)" OFF)
if(PILSAR_UNITY AND NOT PILSAR_FUZZ)
  set(CMAKE_UNITY_BUILD ON)
  # g++ warns about types from an unnamed namespace used in a class declared
  # outside the main file, which every source is once included from the
  # combined file.
  add_compile_options(-Wno-subobject-linkage)
endif()

# Sources of the current directory that include Xlib, whose macros name plain
# words (Status, Bool, None, Font): compiled on their own in combined builds.
function(pilsar_uses_xlib)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

option(PILSAR_PCH "Precompile the standard and GoogleTest headers once for all targets" ON)

# Standard headers most files include; parsed once per build instead of once
# per file. Only headers that need no macros of our own belong here, so every
# target can share the result whatever it defines. <filesystem> and <iomanip>
# stay out: they declare std::quoted, which argument-dependent lookup would
# then prefer over a file's own quoted().
set(PILSAR_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
  <expected> <functional> <map> <memory> <mutex> <optional> <set>
  <span> <sstream> <string> <string_view> <thread> <tuple> <unordered_map>
  <utility> <variant> <vector>)

if(PILSAR_PCH AND NOT PILSAR_FUZZ)
  # ccache caches files built with a precompiled header only when told to
  # overlook the header's macros and time stamps.
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache$")
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
  # Each precompiled header lives in an object library of one empty file; the
  # users reuse it, so they must compile with the same flags: pilsar_warnings,
  # and -pthread everywhere, as some libraries' flags bring it and the
  # compiler refuses the header when _REENTRANT differs.
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/pilsar_pch.cpp CONTENT "")
  add_library(pilsar_pch OBJECT ${PROJECT_BINARY_DIR}/pilsar_pch.cpp)
  target_link_libraries(pilsar_pch PRIVATE pilsar_warnings)
  target_compile_options(pilsar_pch PRIVATE -pthread)
  target_precompile_headers(pilsar_pch PRIVATE ${PILSAR_PCH_HEADERS})
  if(PILSAR_TESTS)
    add_library(pilsar_pch_test OBJECT ${PROJECT_BINARY_DIR}/pilsar_pch.cpp)
    target_link_libraries(pilsar_pch_test PRIVATE pilsar_warnings GTest::gtest)
    target_compile_options(pilsar_pch_test PRIVATE -pthread)
    target_precompile_headers(pilsar_pch_test PRIVATE ${PILSAR_PCH_HEADERS} <gtest/gtest.h>)
  endif()
endif()

function(pilsar_pch target)
  cmake_parse_arguments(P "TEST" "" "" ${ARGN})
  set(pch pilsar_pch)
  if(P_TEST)
    set(pch pilsar_pch_test)
  endif()
  if(TARGET ${pch})
    target_precompile_headers(${target} REUSE_FROM ${pch})
    target_compile_options(${target} PRIVATE -pthread)
    if(P_TEST)
      target_compile_options(${target} PRIVATE
        -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict)
    endif()
  endif()
endfunction()

function(pilsar_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(pilsar_${name} STATIC ${M_SOURCES})
  add_library(pilsar::${name} ALIAS pilsar_${name})
  target_include_directories(pilsar_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(pilsar_${name} PUBLIC ${M_DEPS} PRIVATE pilsar_warnings)
  pilsar_pch(pilsar_${name})
endfunction()

# A time limit only stops a test that hangs. On a machine busy with other builds
# (load 10-35 on 8 cores) the window tests ran at a third of their quiet speed.
set(PILSAR_TIMEOUT_SCALE 3 CACHE STRING "Factor applied to every test's time limit")

function(pilsar_timeout test seconds)
  math(EXPR limit "${seconds} * ${PILSAR_TIMEOUT_SCALE}")
  set_tests_properties(${test} PROPERTIES TIMEOUT ${limit})
endfunction()

function(pilsar_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;WRAPPER" ${ARGN})
  add_executable(test_${name} ${T_SOURCES})
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock pilsar_warnings)
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  pilsar_pch(test_${name} TEST)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(T_WRAPPER)
    add_test(NAME ${name} COMMAND ${T_WRAPPER} $<TARGET_FILE:test_${name}>)
  else()
    add_test(NAME ${name} COMMAND test_${name})
  endif()
  pilsar_timeout(${name} ${T_TIMEOUT})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "PILSAR_SOURCE_DIR=${PROJECT_SOURCE_DIR};PILSAR_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# A test that runs the real client under a private X server against the local
# account service and channel server (tests/support/xwindow/desktop.hpp).
# SOUND also runs it beside a private sound server with null sinks
# (tests/support/with-pulse.sh) and links the meter of xwindow/sound_meter.hpp.
function(pilsar_window_test name)
  cmake_parse_arguments(W "SOUND" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT W_TIMEOUT)
    set(W_TIMEOUT 180)
  endif()
  set(wrapper ${PROJECT_SOURCE_DIR}/tests/support/with-xvfb.sh)
  if(W_SOUND)
    set(wrapper ${PROJECT_SOURCE_DIR}/tests/support/with-pulse.sh ${wrapper})
    list(APPEND W_DEPS pilsar_sound_meter)
  endif()
  pilsar_test(${name} SOURCES ${W_SOURCES} DEPS pilsar_desktop ${W_DEPS} TIMEOUT ${W_TIMEOUT}
    WRAPPER ${wrapper})
  add_dependencies(test_${name} pilsar-client pilsar-local-account pilsar-local-channel)
  # Two clients and two services each: keep them from crowding one another.
  set_property(TEST ${name} PROPERTY PROCESSORS 2)
  set_property(TEST ${name} PROPERTY LABELS desktop)
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/ui/lsan.supp")
endfunction()

function(pilsar_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${B_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${B_DEPS} benchmark::benchmark pilsar_warnings)
  pilsar_pch(bench_${name})
endfunction()

# Adds each listed subdirectory that exists, so modules can land one at a time.
function(pilsar_subdirs)
  foreach(d ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/CMakeLists.txt)
      add_subdirectory(${d})
    endif()
  endforeach()
endfunction()
