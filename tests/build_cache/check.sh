#!/bin/sh
# A build after a header edit must come out as a clean build would, with the
# compiler cache warm from a build of the older text in another folder (as in
# a fresh clone): one comment of a header the precompiled header holds is
# changed, which leaves the preprocessor's output as it was, and one of a unit
# that includes the header itself, so that the unit is compiled again.
#   sh check.sh <source root>
set -eu
root=$1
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
for file in shared.h unit.cpp; do
  sed -i 's|^// The comment that the check edits|// The comment that the check edited|;s|^// The check edits this|// The check edited this|' "$work/second/$file"
  grep -q 'check edited' "$work/second/$file"
done
build "$work/second"
