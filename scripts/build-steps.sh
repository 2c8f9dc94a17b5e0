# shellcheck shell=bash
# Sourced by run.sh and test.sh: the steps they share on one build folder.

# build_lock DIR WHO: takes the lock of a build folder on descriptor 8, so two
# scripts started at once in one tree install and build in turn instead of
# running the package check and the build tool over each other. The one that
# waits says so once. build_unlock lets go; so does the end of the process.
# Give deps.sh the lock closed (8>&-): a service that a package install starts
# must not inherit it and keep every later build waiting.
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
  local dir=$1 src=$2 arg name line
  shift 2
  if [ -f "$dir/build.ninja" ] && [ -f "$dir/CMakeCache.txt" ]; then
    # The cache's NAME:TYPE=VALUE lines, read without starting other programs.
    local -A cache=()
    while IFS= read -r line; do
      [[ $line =~ ^([A-Za-z0-9_]+):[A-Z]+=(.*)$ ]] && cache[${BASH_REMATCH[1]}]=${BASH_REMATCH[2]}
    done <"$dir/CMakeCache.txt"
    local same=1
    [ "${cache[CMAKE_HOME_DIRECTORY]:-}" = "$src" ] || same=0
    for arg in "$@"; do
      case $arg in
        -D*=*)
          name=${arg#-D}
          name=${name%%=*}
          [ "${cache[${name%%:*}]-unset}" = "${arg#*=}" ] || same=0
          ;;
      esac
    done
    [ $same = 1 ] && return 0
  fi
  cmake -S "$src" -B "$dir" "$@" >/dev/null
}
