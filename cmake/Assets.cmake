# Finds the fonts the program embeds. A missing one stops the configuration
# with the package to install: a client built without them shows no text face
# or no icons, and nothing else would say why.
#
#   pilsar_find_inter(<prefix> DIRS <dir>...)
#     Sets <prefix>_REGULAR, <prefix>_SEMIBOLD and <prefix>_ITALIC to the
#     Inter faces (Debian package fonts-inter) found in the directories.
#
#   pilsar_icon_package(<var> DIR <cache-dir> VERSION <v> FETCH <command>...)
#     Sets <var> to the lucide-static package (npm) in <cache-dir>, running
#     <command> <cache-dir> <v> first when it is not there yet.

function(pilsar_find_inter prefix)
  cmake_parse_arguments(F "" "" "DIRS" ${ARGN})
  foreach(face Regular SemiBold Italic)
    string(TOUPPER ${face} upper)
    find_file(${prefix}_${upper} NAMES Inter-${face}.otf Inter-${face}.ttf PATHS ${F_DIRS} NO_DEFAULT_PATH)
    if(NOT EXISTS "${${prefix}_${upper}}")
      unset(${prefix}_${upper} CACHE)
      message(FATAL_ERROR "Inter ${face} not found in ${F_DIRS}: install the Debian package fonts-inter")
    endif()
    set(${prefix}_${upper} ${${prefix}_${upper}} PARENT_SCOPE)
  endforeach()
endfunction()

function(pilsar_icon_package var)
  cmake_parse_arguments(F "" "DIR;VERSION" "FETCH" ${ARGN})
  set(tgz ${F_DIR}/lucide-static-${F_VERSION}.tgz)
  if(NOT EXISTS ${tgz})
    execute_process(COMMAND ${F_FETCH} ${F_DIR} ${F_VERSION} RESULT_VARIABLE rc TIMEOUT 200)
    if(NOT rc EQUAL 0 OR NOT EXISTS ${tgz})
      message(FATAL_ERROR "icon font not found: the npm package lucide-static@${F_VERSION} could not be "
        "fetched into ${F_DIR} (needs npm, Debian package npm, and the npm registry)")
    endif()
  endif()
  set(${var} ${tgz} PARENT_SCOPE)
endfunction()
