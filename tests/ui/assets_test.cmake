# Each font the program embeds stops the build when it cannot be found, with a
# message naming the package that brings it; fonts that are there are found.
#   cmake -DPILSAR_SOURCE_DIR=<src> -DPYTHON=<python3> -DWORK=<dir> -P assets_test.cmake
include(${PILSAR_SOURCE_DIR}/cmake/Assets.cmake)

# One lookup, run in a child so that its fatal error can be watched.
if(DEFINED CASE)
  if(CASE STREQUAL "inter")
    pilsar_find_inter(T DIRS ${DIR})
    message(STATUS "found ${T_REGULAR} ${T_SEMIBOLD} ${T_ITALIC}")
  else()
    pilsar_icon_package(T DIR ${DIR} VERSION 9.9.9 FETCH ${CMAKE_COMMAND} -E ${CASE})
    message(STATUS "found ${T}")
  endif()
  return()
endif()

set(failures 0)
function(expect case dir want_ok pattern)
  execute_process(COMMAND ${CMAKE_COMMAND} -DPILSAR_SOURCE_DIR=${PILSAR_SOURCE_DIR} -DCASE=${case} -DDIR=${dir}
    -P ${CMAKE_CURRENT_LIST_FILE} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REPLACE "\n" " " out "${out}")
  if(want_ok AND NOT rc EQUAL 0 OR NOT want_ok AND rc EQUAL 0 OR NOT out MATCHES "${pattern}")
    message(SEND_ERROR "${case} in ${dir}: exit ${rc}, want ${want_ok} and /${pattern}/; output: ${out}")
  endif()
endfunction()

set(work ${WORK}/assets-test)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work}/fonts ${work}/icons ${work}/partial)
file(TOUCH ${work}/fonts/Inter-Regular.otf ${work}/fonts/Inter-SemiBold.ttf ${work}/fonts/Inter-Italic.otf
  ${work}/partial/Inter-Regular.otf ${work}/icons/lucide-static-9.9.9.tgz)

expect(inter ${work}/nowhere NO "Inter Regular not found.*fonts-inter")
expect(inter ${work}/partial NO "Inter SemiBold not found.*fonts-inter")
expect(inter ${work}/fonts YES "found ${work}/fonts/Inter-Regular.otf ${work}/fonts/Inter-SemiBold.ttf")
# A fetch that fails, or that succeeds without leaving the package, stops the build.
expect(false ${work}/nowhere NO "icon font not found.*lucide-static@9.9.9")
expect(true ${work}/nowhere NO "icon font not found.*lucide-static@9.9.9")
# A package already fetched is used without fetching again.
expect(false ${work}/icons YES "found ${work}/icons/lucide-static-9.9.9.tgz")

# Cutting the icon font fails, leaving no empty font behind, when the package is unreadable.
execute_process(COMMAND ${PYTHON} ${PILSAR_SOURCE_DIR}/scripts/subset-icons.py ${work}/icons/lucide-static-9.9.9.tgz
  ${work}/cut.ttf RESULT_VARIABLE rc ERROR_VARIABLE err)
if(rc EQUAL 0 OR EXISTS ${work}/cut.ttf OR NOT err MATCHES "lucide-static")
  message(SEND_ERROR "subset-icons.py on an unreadable package: exit ${rc}; ${err}")
endif()

file(REMOVE_RECURSE ${work})
