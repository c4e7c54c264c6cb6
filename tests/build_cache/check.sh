#!/bin/sh
# Builds the small project through the project's compiler-cache settings in a
# first folder, then in a second one with the cache warm, as a fresh clone in
# another folder is built:
# - header-edit: a build after a header edit must come out as a clean build
#   would. One comment of a header the precompiled header holds is changed,
#   which leaves the preprocessor's output as it was, and one of a unit that
#   includes the header itself, so that the unit is compiled again.
# - folder: an object the second build takes from the cache must name the
#   files of its own tree, not those of the first folder.
#   sh check.sh <source root> header-edit|folder
set -eu
root=$1
what=$2
command -v ccache >/dev/null || { echo "no ccache: skipped"; exit 77; }
work=$(mktemp -d /tmp/corvan-pch-cache.XXXXXX)
trap 'rm -rf "$work"' EXIT
# A cache of its own, so that nothing another build stored can hit.
export CCACHE_DIR="$work/cache"
unset CCACHE_DISABLE CCACHE_RECACHE
build() {
  cmake -S "$1" -B "$1/build" -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCORVAN_SOURCE_ROOT=$root" >/dev/null
  cmake --build "$1/build"
}
cp -R "$root/tests/build_cache/pch_project" "$work/first"
build "$work/first"
cp -R "$root/tests/build_cache/pch_project" "$work/second"
case $what in
  header-edit)
    for file in shared.h unit.cpp; do
      sed -i 's|^// The comment that the check edits|// The comment that the check edited|;s|^// The check edits this|// The check edited this|' "$work/second/$file"
      grep -q 'check edited' "$work/second/$file"
    done
    build "$work/second"
    ;;
  folder)
    ccache -z >/dev/null
    build "$work/second"
    hits=$(ccache --print-stats | awk '$1 == "direct_cache_hit" { print $2 }')
    [ "${hits:-0}" -gt 0 ] || { echo "the second build took nothing from the cache"; exit 1; }
    site=$(find "$work/second/build" -name 'site.cpp.o')
    if grep -a -q "$work/first" "$site"; then
      echo "an object from the cache names the first folder:"
      grep -a -o "$work/first[^[:cntrl:]]*" "$site"
      exit 1
    fi
    ;;
  *) echo "usage: check.sh <source root> header-edit|folder"; exit 2 ;;
esac
