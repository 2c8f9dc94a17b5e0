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
#   pilsar_bench(<name> SOURCES ... [DEPS ...])
#     A benchmark program (not run by the tests).

function(pilsar_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(pilsar_${name} STATIC ${M_SOURCES})
  add_library(pilsar::${name} ALIAS pilsar_${name})
  target_include_directories(pilsar_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(pilsar_${name} PUBLIC ${M_DEPS} PRIVATE pilsar_warnings)
endfunction()

function(pilsar_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;WRAPPER" ${ARGN})
  add_executable(test_${name} ${T_SOURCES})
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock pilsar_warnings)
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(T_WRAPPER)
    add_test(NAME ${name} COMMAND ${T_WRAPPER} $<TARGET_FILE:test_${name}>)
  else()
    add_test(NAME ${name} COMMAND test_${name})
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "PILSAR_SOURCE_DIR=${PROJECT_SOURCE_DIR};PILSAR_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

function(pilsar_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${B_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${B_DEPS} benchmark::benchmark pilsar_warnings)
endfunction()

# Adds each listed subdirectory that exists, so modules can land one at a time.
function(pilsar_subdirs)
  foreach(d ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/CMakeLists.txt)
      add_subdirectory(${d})
    endif()
  endforeach()
endfunction()
