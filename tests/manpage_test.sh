#!/bin/bash
# Lints the man page and checks it against the program it documents: every
# option of the usage text with its help text and default, the usage text
# itself, the fixed messages, the exit statuses and the version.
#
#   bash tests/manpage_test.sh PROGRAM      (exit 77: the man tools are missing)
set -u

program=$1
root=$(cd "$(dirname "$0")/.." && pwd)
# DISTILL_MANPAGE lets a broken copy of the page be checked, to see this test fail.
page=${DISTILL_MANPAGE:-$root/doc/distill-alternatives.1}

for tool in mandoc groff man col; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed" >&2
    exit 77
  fi
done

# shellcheck source=tests/checks.sh
. "$root/tests/checks.sh"

# Joins rendered lines into one: a line broken by hyphenation (U+2010 at its
# end) is joined without the hyphen, one broken after a real hyphen without a
# blank; blanks are squeezed so the text compares with what the program prints.
join_lines() {
  awk '
    { sub(/^[ \t]+/, ""); sub(/[ \t]+$/, "") }
    text ~ /\xe2\x80\x90$/ { sub(/\xe2\x80\x90$/, "", text); text = text $0; next }
    text ~ /-$/ { text = text $0; next }
    { text = (text == "" ? $0 : text " " $0) }
    END { gsub(/[ \t]+/, " ", text); print text }'
}

squeeze() { sed -e 's/^[ \t]*//' -e 's/[ \t]*$//' -e 's/[ \t][ \t]*/ /g'; }

# The section whose heading is $1, heading excluded.
section() {
  awk -v name="$1" '
    /^[A-Z]/ { inside = ($0 == name); next }
    inside { print }' <<<"$rendered"
}

contains() { [[ "$1" == *"$2"* ]]; }

# --- The page renders without a single warning.
if ! lint=$(mandoc -Tlint -Wwarning "$page" 2>&1) || [ -n "$lint" ]; then
  fail "mandoc -Tlint -Wwarning: ${lint:-non-zero status}"
fi
if ! lint=$(groff -man -ww -z "$page" 2>&1) || [ -n "$lint" ]; then
  fail "groff -man -ww -z: ${lint:-non-zero status}"
fi
if ! lint=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || [ -n "$lint" ]; then
  fail "man --warnings -l: ${lint:-non-zero status}"
fi

rendered=$(MANWIDTH=80 LC_ALL=C.UTF-8 man -l "$page" 2>/dev/null | col -bx)
if [ -z "$rendered" ]; then
  fail "man -l rendered nothing"
fi
for heading in NAME SYNOPSIS DESCRIPTION OPTIONS "THE LINKS FILE" "EXIT STATUS" \
  DIAGNOSTICS ENVIRONMENT FILES EXAMPLES "SEE ALSO"; do
  grep -qx "$heading" <<<"$rendered" || fail "no section $heading"
done

# --- The usage text, as the program prints it under its installed name.
usage=$(exec -a distill-alternatives "$program" -h 2>&1 >/dev/null)
status=$?
if [ "$status" -ne 0 ] || [ -z "$usage" ]; then
  fail "$program -h: exit status $status, usage text '${usage}'"
fi

# Option entries of the page: a paragraph whose first line starts with a dash
# at the tag indent is an entry, named by its first word; deeper lines belong
# to it.
declare -A entry=()
current=
previous=
while IFS= read -r line; do
  if [[ -z "$previous" && "$line" =~ ^\ {7}(-[^ ,]+) ]]; then
    current=${BASH_REMATCH[1]}
    entry[$current]=$line
  elif [[ "$line" =~ ^\ {8,} && -n "$current" ]]; then
    entry[$current]+=$'\n'$line
  elif [[ "$line" =~ ^\ {7}[^\ ] ]]; then
    current=
  fi
  previous=$line
done < <(section OPTIONS)

# Usage lines come in pairs: "  -name type", then four blanks, a tab and the help.
declare -A documented=()
name=
while IFS= read -r line; do
  if [[ "$line" =~ ^\ \ -([a-z_]+)\ ([a-z]+)$ ]]; then
    name=${BASH_REMATCH[1]}
  elif [[ "$line" =~ ^\ {4}$'\t'(.*)$ && -n "$name" ]]; then
    help=${BASH_REMATCH[1]}
    documented[$name]=1
    text=${entry[-$name]:-}
    if [ -z "$text" ]; then
      fail "OPTIONS has no entry for -$name"
    else
      text=$(join_lines <<<"$text")
      contains "$text" "$help" || fail "-$name: the page lacks the help text '$help': $text"
      if [[ "$help" != *"(default "* ]] && contains "$text" "(default "; then
        fail "-$name: the page gives a default the program does not have: $text"
      fi
    fi
    name=
  fi
done <<<"$usage"
[ "${#documented[@]}" -gt 0 ] || fail "no option found in the usage text: $usage"

for key in "${!entry[@]}"; do
  case $key in
    -h) contains "$(join_lines <<<"${entry[$key]}")" "-h, -help" || fail "-help is not documented" ;;
    *) [ -n "${documented[${key#-}]:-}" ] || fail "the page documents $key, which the program lacks" ;;
  esac
done
[ -n "${entry[-h]:-}" ] || fail "OPTIONS has no entry for -h, -help"

# --- The usage text shown in DIAGNOSTICS is the program's, line for line.
shown=$(section DIAGNOSTICS | squeeze |
  awk '/^Usage of / { inside = 1 } inside && /^$/ { exit } inside { print }')
expected=$(squeeze <<<"$usage")
[ "$shown" = "$expected" ] || fail "the usage text in DIAGNOSTICS differs:
--- page
$shown
--- program
$expected"

# --- Every fixed message the program prints appears in the page, and every
# exit status it returns has an entry in EXIT STATUS.
whole=$(join_lines <<<"$rendered")
exit_statuses=$(section "EXIT STATUS")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/logs"
# status|whether the page quotes the message literally|arguments
cases=(
  "1|literal|"
  "1|literal|-output $tmp/out.gz"
  "1|literal|-output $tmp/out.gz -logs_dir $tmp/logs -parallel 0"
  "2|literal|-x"
  "2|pattern|-output"
  "2|pattern|-parallel abc"
  "0|pattern|-help"
)
for c in "${cases[@]}"; do
  IFS='|' read -r want quoting argv <<<"$c"
  read -r -a args <<<"$argv"
  message=$("$program" "${args[@]}" 2>&1 >/dev/null | head -n 1 |
    sed -E 's|^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ||')
  "$program" "${args[@]}" >/dev/null 2>&1
  status=$?
  [ "$status" = "$want" ] || fail "'$argv': exit status $status, expected $want"
  grep -qE "^ {7}$status( |$)" <<<"$exit_statuses" || fail "EXIT STATUS has no entry for $status"
  if [ "$quoting" = literal ] && ! contains "$whole" "$message"; then
    fail "'$argv': the page lacks the message '$message'"
  fi
done

# --- The version in the page's footer is the project's.
version=$(sed -nE 's/^project\(distill-alternatives VERSION ([0-9.]+).*/\1/p' "$root/CMakeLists.txt")
th_version=$(sed -nE 's/^\.TH .* "distill\\-alternatives ([0-9.]+)".*/\1/p' "$page")
if [ -z "$version" ] || [ "$version" != "$th_version" ]; then
  fail "the page says version '$th_version', CMakeLists.txt '$version'"
fi

exit_if_failed
echo "man page: lints clean; ${#documented[@]} options, usage text, messages, statuses and version agree"
