#!/bin/bash
# Installs the build tree of PROGRAM with cmake --install, once into a prefix
# and once under DESTDIR, and checks what lands there: exactly the program and
# its man page, and a program that distills examples/logs as the built one does.
#
#   bash tests/install_test.sh PROGRAM      (exit 77: PROGRAM is not in a CMake build tree)
set -u

program=$1
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$(dirname "$program")" && pwd)
if [ ! -f "$build/CMakeCache.txt" ] || [ ! -f "$build/cmake_install.cmake" ]; then
  echo "skipped: $build is not a CMake build tree" >&2
  exit 77
fi
command -v cmake >/dev/null || { echo "skipped: no cmake" >&2; exit 77; }

# shellcheck source=tests/checks.sh
. "$root/tests/checks.sh"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The links file the built program makes from the sample tree, decompressed.
if ! "$program" -logs_dir "$root/examples/logs" -output "$tmp/built.json.gz"; then
  echo "FAIL: the built program fails on examples/logs" >&2
  exit 1
fi
gzip -dc "$tmp/built.json.gz" >"$tmp/built.json"

cached() { sed -n "s/^$1:PATH=//p" "$build/CMakeCache.txt"; }
default_prefix=$(cached CMAKE_INSTALL_PREFIX)
bindir=$(cached CMAKE_INSTALL_BINDIR)
mandir=$(cached CMAKE_INSTALL_MANDIR)

# Checks one installed tree: $1 names the way it was installed, $2 is where the
# prefix ended up.
check_tree() {
  local how=$1 prefix=$2 bin man files
  bin=$prefix/${bindir:-bin}/distill-alternatives
  man=$prefix/${mandir:-share/man}/man1/distill-alternatives.1

  files=$(cd "$3" && find . -type f -o -type l | sed 's|^\./||' | sort)
  local want
  want=$(printf '%s\n' "${bin#"$3"/}" "${man#"$3"/}" | sort)
  [ "$files" = "$want" ] || fail "$how: installed files differ:
--- installed
$files
--- expected
$want"

  [ -x "$bin" ] || fail "$how: $bin is missing or not executable"
  if [ -f "$man" ]; then
    cmp -s "$man" "$root/doc/distill-alternatives.1" || fail "$how: $man differs from doc/"
  else
    fail "$how: $man is missing"
  fi
  [ -x "$bin" ] || return

  local out=$tmp/$how.json.gz
  "$bin" -logs_dir "$root/examples/logs" -output "$out" >"$tmp/$how.stdout" 2>"$tmp/$how.stderr"
  local status=$?
  [ "$status" -eq 0 ] || fail "$how: the installed program exits with $status: $(cat "$tmp/$how.stderr")"
  [ ! -s "$tmp/$how.stdout" ] || fail "$how: the installed program wrote to standard output"
  [ ! -s "$tmp/$how.stderr" ] || fail "$how: the installed program wrote: $(cat "$tmp/$how.stderr")"
  if [ -f "$out" ]; then
    header=$(od -An -tx1 -N10 "$out" | tr -d ' \n')
    [ "$header" = 1f8b08000000000002ff ] || fail "$how: gzip header $header"
    gzip -dc "$out" | cmp -s - "$tmp/built.json" ||
      fail "$how: the installed program's links differ from the built program's"
  else
    fail "$how: no links file"
  fi
}

# Into a prefix of its own.
if out=$(env -u DESTDIR cmake --install "$build" --prefix "$tmp/prefix" 2>&1); then
  check_tree prefix "$tmp/prefix" "$tmp/prefix"
else
  fail "cmake --install --prefix: $out"
fi

# Under DESTDIR, at the configured prefix, as a package build does it.
if [ -z "$default_prefix" ] || [ "${default_prefix#/}" = "$default_prefix" ]; then
  fail "CMAKE_INSTALL_PREFIX '$default_prefix' is not an absolute path"
elif out=$(DESTDIR="$tmp/destdir" cmake --install "$build" 2>&1); then
  check_tree destdir "$tmp/destdir$default_prefix" "$tmp/destdir"
else
  fail "DESTDIR=... cmake --install: $out"
fi

exit_if_failed
echo "install: prefix and DESTDIR trees hold the program and its man page; the installed program works"
