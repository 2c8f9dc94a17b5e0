# Sourced by run.sh and test.sh: the steps they share on one build folder.

# build_lock DIR WHO: takes the lock of a build folder on descriptor 8, so two
# scripts started at once in one tree install and build in turn instead of
# running the package check and the build tool over each other. The one that
# waits says so once. build_unlock lets go; so does the end of the process.
build_lock() {
  mkdir -p "$1"
  exec 8>>"$1/.pilsar-build.lock"
  if ! flock -n 8; then
    echo "$2: another run.sh or test.sh is installing or building in $1; waiting for it to finish" >&2
    flock 8
  fi
}
build_unlock() { exec 8>&-; }

# configure DIR SOURCE CMAKE-ARGS...: runs CMake's configure step only for a new
# build or one whose cache holds other values than the -D arguments give; an
# existing build regenerates itself when a CMakeLists changes, and a configure
# on a busy machine takes seconds that a run with nothing to build would wait.
configure() {
  local dir=$1 src=$2 arg name value
  shift 2
  if [ -f "$dir/build.ninja" ] && [ -f "$dir/CMakeCache.txt" ] &&
    [ "$(cache_value "$dir" CMAKE_HOME_DIRECTORY)" = "$src" ]; then
    local same=1
    for arg in "$@"; do
      case $arg in
        -D*=*)
          name=${arg#-D}
          value=${name#*=}
          name=${name%%=*}
          name=${name%%:*}
          [ "$(cache_value "$dir" "$name")" = "$value" ] || same=0
          ;;
      esac
    done
    [ $same = 1 ] && return 0
  fi
  cmake -S "$src" -B "$dir" "$@" >/dev/null
}

# cache_value DIR NAME: the value CMake's cache of DIR holds for NAME.
cache_value() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt" | head -n 1; }
