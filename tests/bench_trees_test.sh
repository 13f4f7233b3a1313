#!/bin/bash
# Makes a small tree in each of bench/gen_corpus.py's shapes and checks that
# PROGRAM finds in it exactly the links the generator says it wrote: a shape
# that fails or miscounts would stop a record run, or make its checks fail,
# only when someone needs it.
#
#   bash tests/bench_trees_test.sh PROGRAM      (exit 77: no python3)
set -u

program=$1
root=$(cd "$(dirname "$0")/.." && pwd)
command -v python3 >/dev/null || { echo "skipped: no python3" >&2; exit 77; }

# shellcheck source=tests/checks.sh
. "$root/tests/checks.sh"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The generator's own count of distinct links, from the tree's summary.json.
expected_links() {
  python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["distinct_links"])' "$1/summary.json"
}

# Links in a links file: one object per link, each with one "binpackage".
links_in() {
  gzip -dc "$1" | grep -o '"binpackage":' | wc -l
}

# name | the generator's arguments | the links asked for, if any
while IFS='|' read -r name arguments asked; do
  out=$tmp/$name
  # shellcheck disable=SC2086  # the arguments are split on purpose
  if ! python3 -B "$root"/bench/gen_corpus.py $arguments "$out" >"$tmp/$name.log" 2>&1; then
    fail "$name: the generator failed: $(tail -n 3 "$tmp/$name.log")"
    continue
  fi
  if ! "$program" -logs_dir "$out/master" -output "$tmp/$name.json.gz" 2>"$tmp/$name.err"; then
    fail "$name: the program failed: $(cat "$tmp/$name.err")"
    continue
  fi
  [ -s "$tmp/$name.err" ] && fail "$name: the program printed: $(head -n 3 "$tmp/$name.err")"
  want=$(expected_links "$out")
  got=$(links_in "$tmp/$name.json.gz")
  [ "$got" -gt 0 ] || fail "$name: no links at all"
  [ "$got" -eq "$want" ] || fail "$name: $got links, the generator counts $want"
  [ -z "$asked" ] || [ "$want" -eq "$asked" ] || fail "$name: $want links, $asked asked for"
done <<'EOF'
sections|--size 4M --seed 3
archive|--shape archive --size 4M --seed 3
same-links|--shape same-links --logs 2 --links 12000 --seed 3|12000
many-links|--shape many-links --logs 3 --links 5001 --seed 3|5001
EOF

exit_if_failed
echo "ok: each shape's tree holds the links it counts"
