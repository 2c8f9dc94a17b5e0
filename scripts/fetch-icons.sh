#!/usr/bin/env bash
# Fetches the icon font package from the npm registry into a cache directory
# (normally the build tree). Never committed; quiet when already cached.
# Usage: fetch-icons.sh <cache-dir> <version>
set -euo pipefail
dir=$1
version=$2
tgz="$dir/lucide-static-$version.tgz"
[ -s "$tgz" ] && exit 0
mkdir -p "$dir"
tmp=$(mktemp -d "$dir/fetch.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
if ! (cd "$tmp" && timeout 150 npm pack --silent "lucide-static@$version" >/dev/null 2>&1); then
  echo "icon font package lucide-static@$version could not be fetched with npm" >&2
  exit 1
fi
mv "$tmp"/lucide-static-*.tgz "$tgz"
