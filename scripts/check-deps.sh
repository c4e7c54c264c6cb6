#!/usr/bin/env bash
# Checks that a fresh Debian machine gets, from scripts/install-deps.sh alone,
# everything the build and the tests use.
#
#   bash scripts/check-deps.sh [--list FILE] [--show] [BUILD_DIR]
#
# --show prints each thing used with its path before the verdict.
#
# What is used is read off a configured and built tree, not from a list kept by
# hand: the pkg-config modules CMake asked for with their Requires and
# Requires.private, the paths CMake cached for find_path, find_library and
# find_package, every outside header the compiler read (Ninja's dependency
# records), every library on a link line, and every program named in the tests,
# their fixtures and the scripts. Each is traced to the Debian package that owns
# it, and that package must be in the list (default scripts/deb-packages.txt),
# pulled in by one of its entries (Depends and Pre-Depends, recursively, without
# Recommends and Suggests), or of priority required. A machine that happens to
# have more installed cannot hide a missing entry.
set -euo pipefail
# One collation for sort, join and grep.
export LC_ALL=C
root=$(cd "$(dirname "$0")/.." && pwd)
list=$root/scripts/deb-packages.txt
build=${CORVAN_BUILD_DIR:-$root/build}
show=0
while [ $# -gt 0 ]; do
  case $1 in
    --list) list=$2; shift 2 ;;
    --show) show=1; shift ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) build=$1; shift ;;
  esac
done
build=$(cd "$build" && pwd)
[ -f "$build/CMakeCache.txt" ] || { echo "check-deps: $build is not a configured build folder" >&2; exit 2; }
[ -f "$build/.ninja_deps" ] || { echo "check-deps: $build has no Ninja dependency records: build it with Ninja first" >&2; exit 2; }

# Programs are looked up where a fresh machine has them, not through whatever a
# developer put first on PATH.
system_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- What the list provides -------------------------------------------------
sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' "$list" | sort -u >"$work/listed"
# The closure is walked over dpkg's own records of the installed packages: every
# listed package is installed by then, and the dependencies that count (Depends
# and Pre-Depends, every alternative, virtual packages through whatever installed
# package provides them) are all there, without an apt-cache run that rebuilds
# its whole cache each time.
dpkg-query -W -f='${Package}\t${db:Status-Abbrev}\t${Priority}\t${Depends}, ${Pre-Depends}\t${Provides}\n' \
  | awk -F'\t' -v listed="$work/listed" '
      function name_of(entry) { sub(/^[[:space:]]+/, "", entry); sub(/[[:space:](].*/, "", entry); sub(/:.*/, "", entry); return entry }
      $2 ~ /^.i/ {
        installed[$1] = 1
        if ($3 == "required") required[$1] = 1
        deps[$1] = $4
        n = split($5, provided, ",")
        for (i = 1; i <= n; i++) if ((v = name_of(provided[i])) != "") providers[v] = providers[v] " " $1
      }
      END {
        while ((getline line < listed) > 0) {
          if (!(line in installed)) { print "check-deps: listed package " line " is not installed (run scripts/install-deps.sh)" > "/dev/stderr"; bad = 1 }
          queue[++tail] = line
        }
        for (p in required) queue[++tail] = p
        while (head < tail) {
          p = queue[++head]
          if (p in allowed) continue
          allowed[p] = 1
          if (p in providers) { m = split(providers[p], names, " "); for (j = 1; j <= m; j++) queue[++tail] = names[j] }
          n = split(deps[p], entries, /[,|]/)
          for (i = 1; i <= n; i++) if ((d = name_of(entries[i])) != "" && !(d in allowed)) queue[++tail] = d
        }
        for (p in allowed) print p
        exit bad
      }' | sort -u >"$work/allowed"

# --- What the build and the tests use: "kind<TAB>name<TAB>path" lines -------
used=$work/used
: >"$used"
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt" | head -n 1; }
in_tree() { case $1 in "$root"/*|"$build"/*) return 0 ;; esac; return 1; }

# pkg-config modules, with what they require in turn.
queue=$(sed -n 's/^__pkg_config_arguments_[A-Za-z0-9_]*:INTERNAL=//p' "$build/CMakeCache.txt" | tr ';' '\n' \
        | grep -vxE 'REQUIRED|QUIET|IMPORTED_TARGET|GLOBAL|NO_CMAKE_PATH|NO_CMAKE_ENVIRONMENT_PATH' \
        | sed 's/[<>=].*//' | sort -u)
seen=" "
while [ -n "$queue" ]; do
  next=""
  for module in $queue; do
    case $seen in *" $module "*) continue ;; esac
    seen="$seen$module "
    pc=$(pkg-config --path "$module" 2>/dev/null || true)
    if [ -z "$pc" ]; then
      printf 'pkg-config module\t%s\t%s\n' "$module" "-" >>"$used"
      continue
    fi
    printf 'pkg-config module\t%s\t%s\n' "$module" "$pc" >>"$used"
    next="$next $(pkg-config --print-requires --print-requires-private "$module" 2>/dev/null | awk '{ print $1 }')"
  done
  queue=$(printf '%s\n' $next | sort -u)
done

# Paths CMake cached (compilers, find_path, find_library, find_package folders).
# A folder that many packages share (/usr/include) says nothing by itself and is
# passed over below; the headers read from it are traced one by one.
sed -n 's/^\([A-Za-z0-9_.+-]*\):\(FILEPATH\|PATH\)=\(\/.*\)$/\1\t\3/p' "$build/CMakeCache.txt" \
  | while IFS=$'\t' read -r name path; do
      [ -e "$path" ] || continue
      in_tree "$path" && continue
      case $name in CMAKE_INSTALL_PREFIX|CMAKE_*_LAUNCHER) continue ;; esac
      kind="CMake cache entry"
      [ -d "$path" ] && kind="CMake cache folder"
      printf '%s %s\t%s\t%s\n' "$kind" "$name" "${path##*/}" "$path"
    done >>"$used"

# Every header outside the tree that a compile read.
ninja -C "$build" -t deps 2>/dev/null | sed -n 's/^    \(\/.*\)$/\1/p' | sort -u \
  | awk -v root="$root/" -v build="$build/" 'index($0, root) != 1 && index($0, build) != 1 {
      name = $0; sub(/.*\//, "", name); print "header\t" name "\t" $0 }' >>"$used"

# Every library on a link line: full paths, and -l names as the compiler finds
# them; and the linker itself.
compiler=$(cache_value CMAKE_CXX_COMPILER)
ninja -C "$build" -t commands 2>/dev/null | grep -E ' -o [^ ]*bin/[^ ]+' | tr ' ' '\n' | sort -u >"$work/link-words"
{
  grep -E '^/.*\.(so(\.[0-9.]+)?|a)$' "$work/link-words" || true
  sed -n 's/^-l\(.*\)$/\1/p' "$work/link-words" | while read -r lib; do
    for form in "lib$lib.so" "lib$lib.a"; do
      found=$("$compiler" -print-file-name="$form")
      if [ "$found" != "$form" ]; then echo "$found"; break; fi
    done
  done
} | sort -u | while read -r lib; do
  in_tree "$lib" || printf 'library\t%s\t%s\n' "${lib##*/}" "$lib"
done >>"$used"
# The linker a link line asks for by name.
sed -n 's/^-fuse-ld=\(.*\)$/\1/p' "$work/link-words" | sort -u | while read -r linker; do
  found=$("$compiler" -print-prog-name="ld.$linker")
  case $found in /*) ;; *) found=$(PATH=$system_path command -v "$found" || true) ;; esac
  printf 'linker\t%s\t%s\n' "ld.$linker" "${found:--}" >>"$used"
done

# Programs the tests, the fixtures and the scripts run: the words in command
# position of the shell code (scripts, .ci/run, the shell snippets of the CMake
# files), the programs CMake commands name, and in the C++ tests every literal
# program path and every one-word literal handed to a call that runs or looks up
# a program (run_with_pipes, start_process, spawn, exec*, popen, search_path,
# system and the tests' own run and tool helpers).
{
  find "$root/scripts" "$root/.ci" "$root/tests" -type f \( -name '*.sh' -o -name 'run' -o -name '*.cmake' -o -name 'CMakeLists.txt' \) \
       -not -path "$root/tests/fuzz/corpus/*" -print0 \
    | xargs -0 cat | sed 's/\(^\|[[:space:]]\)#.*//' \
    | grep -oE '(^|[|;&(`]|\$\(|\b(exec|then|do|else|command -v|COMMAND|find_program\([A-Za-z0-9_]+))[[:space:]]*[A-Za-z][A-Za-z0-9_.+-]*[[:space:]]*.?' \
    | grep -vE '[(=]$' | sed -E 's/[[:space:]]*.$//; s/.*[[:space:]|;&(`]//'
  find "$root/tests" -type f \( -name '*.cpp' -o -name '*.h' \) -not -path "$root/tests/fuzz/corpus/*" -print0 \
    | xargs -0 grep -ohE '\b[A-Za-z_]*(run|tool|spawn|start_process|exec[a-z]*|popen|search_path|system)[A-Za-z_]*\([[:space:]]*"[A-Za-z][A-Za-z0-9_.+-]*"|"/(usr/)?s?bin/[A-Za-z0-9_.+-]+"' \
    | sed -E 's/.*"([^"]*)"$/\1/; s|.*/||'
} | grep -E '^[A-Za-z][A-Za-z0-9_.+-]*$' | sort -u >"$work/words"
IFS=: read -ra path_dirs <<<"$system_path"
for dir in "${path_dirs[@]}"; do
  find "$dir" -maxdepth 1 \( -type f -o -type l \) -perm -u+x -printf '%f\t%p\n' 2>/dev/null
done | awk -F'\t' '!seen[$1]++' | sort -t$'\t' -k1,1 >"$work/programs"
join -t$'\t' "$work/words" "$work/programs" | awk -F'\t' '{ print "program\t" $1 "\t" $2 }' >>"$used"

# --- Owners -----------------------------------------------------------------
# A path may be recorded under /usr or under the merged-away /lib, /bin and
# /sbin, or only at the end of its symbolic links.
sort -u "$used" -o "$used"
[ "$show" = 0 ] || sed 's/^/used: /' "$used"
cut -f3 "$used" | grep '^/' | sort -u >"$work/paths"
xargs -r -d '\n' realpath -m -- <"$work/paths" | paste "$work/paths" - | while IFS=$'\t' read -r path real; do
  printf '%s\t%s\n' "$path" "$path" "$path" "${path#/usr}" "$path" "/usr$path" \
                    "$path" "$real" "$path" "${real#/usr}" "$path" "/usr$real"
done | awk -F'\t' '$2 ~ /^\// && !seen[$0]++' >"$work/candidates"
# dpkg keeps one list of paths per installed package; one fixed-string grep
# over all of them answers for every candidate at once, where dpkg-query -S
# would compare each pattern with every path.
cut -f2 "$work/candidates" | sort -u >"$work/candidate-paths"
grep -HFxf "$work/candidate-paths" /var/lib/dpkg/info/*.list 2>/dev/null \
  | sed -E 's|^/var/lib/dpkg/info/([^/]*)\.list:(/.*)$|\2\t\1|' >"$work/owned" || true

awk -F'\t' -v list="$(basename "$list")" '
  FILENAME == ARGV[1] { allowed[$1] = 1; next }
  FILENAME == ARGV[2] { n = split($2, names, ", "); for (i = 1; i <= n; i++) { sub(/:.*/, "", names[i]); owned[$1, names[i]] = 1; owned_paths[$1] = owned_paths[$1] " " names[i] } next }
  FILENAME == ARGV[3] { if ($2 in owned_paths) found[$1] = found[$1] owned_paths[$2]; next }
  {
    checked++
    kind = $1; name = $2; path = $3
    if (path == "-") { print "check-deps: " kind " " name " is not found"; problems++; next }
    split("", owners); count = 0; ok = 0; text = ""
    n = split(found[path], parts, " ")
    for (i = 1; i <= n; i++) if (!(parts[i] in owners)) {
      owners[parts[i]] = 1; count++; text = text (count > 1 ? " or " : "") parts[i]
      if (parts[i] in allowed) ok = 1
    }
    # A folder that several packages share says nothing about which one is needed.
    if (kind ~ /^CMake cache folder/ && count > 1) next
    if (count == 0) { print "check-deps: " kind " " name " (" path ") belongs to no Debian package"; problems++; next }
    if (!ok) { print "check-deps: " kind " " name " (" path ") comes from " text ", which " list " neither lists nor pulls in"; problems++ }
  }
  END {
    if (problems) { print "check-deps: " problems " of " checked " things the build and the tests use would be missing on a fresh machine"; exit 1 }
    print "check-deps: all " checked " things the build and the tests use come from the listed packages, what they pull in, or required ones"
  }' "$work/allowed" "$work/owned" "$work/candidates" "$used"
