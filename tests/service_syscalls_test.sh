#!/bin/bash
# Traces PROGRAM over examples/logs and checks that a run stays inside what
# examples/service/distill-alternatives.service allows beyond the file
# system: every system call in its SystemCallFilter= (a refused call would
# fail with EPERM, as SystemCallErrorNumber= says), no memory both writable
# and executable (MemoryDenyWriteExecute=), no socket (RestrictAddressFamilies=none),
# no namespace (RestrictNamespaces=), nothing under /proc but processes
# (ProcSubset=pid). Under a booted systemd, a refused call fails with EPERM,
# which a run may survive unnoticed; scripts/check-booted-units runs the units
# there.
#
#   bash tests/service_syscalls_test.sh PROGRAM   (exit 77: strace or
#                                                  systemd-analyze is missing,
#                                                  or tracing is refused)
set -u

program=$1
root=$(cd "$(dirname "$0")/.." && pwd)
# DISTILL_SERVICE_UNIT lets a broken copy of the unit be checked, to see this test fail.
unit=${DISTILL_SERVICE_UNIT:-$root/examples/service/distill-alternatives.service}

for tool in strace systemd-analyze; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed" >&2
    exit 77
  fi
done
if ! why=$(strace -f -qq -o /dev/null true 2>&1); then
  echo "skipped: strace cannot trace here: $why" >&2
  exit 77
fi

# shellcheck source=tests/service_unit.sh
. "$root/tests/service_unit.sh"

# shellcheck source=tests/checks.sh
. "$root/tests/checks.sh"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The system calls of a set, its nested sets expanded.
declare -A expanded=()
expand() {
  local name
  [ -z "${expanded[$1]:-}" ] || return 0
  expanded[$1]=1
  while read -r name; do
    case $name in
      "" | "#"* | "$1") ;;
      @*) expand "$name" ;;
      *) echo "$name" ;;
    esac
  done < <(systemd-analyze syscall-filter "$1" 2>/dev/null)
}

# SystemCallFilter= lines in order: a list adds to what is allowed, a list
# after "~" takes away from it. systemd itself always allows these few.
declare -A allowed=()
filters=0
while IFS= read -r value; do
  deny=no
  case $value in "~"*) deny=yes value=${value#"~"} ;; esac
  for item in $value; do
    expanded=()
    if [[ $item == @* ]]; then
      calls=$(expand "$item")
      [ -n "$calls" ] || fail "systemd-analyze knows no system call set $item"
    else
      calls=$item
    fi
    for call in $calls; do
      if [ "$deny" = yes ]; then unset "allowed[$call]"; else allowed[$call]=1; fi
    done
  done
  filters=$((filters + 1))
done < <(unit_values SystemCallFilter)
[ "$filters" -gt 0 ] || fail "$unit has no SystemCallFilter="
for call in execve exit exit_group getrlimit rt_sigreturn sigreturn clock_gettime \
  clock_getres gettimeofday time nanosleep clock_nanosleep; do
  allowed[$call]=1
done

trace=$tmp/trace
# LeakSanitizer cannot work under ptrace; in a sanitized build, leaks are for
# the other tests to find.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
env -u TMPDIR strace -f -qq -s 256 -o "$trace" -- \
  "$program" -logs_dir "$root/examples/logs" -output "$tmp/links.json.gz" 2>"$tmp/stderr"
status=$?
[ "$status" -eq 0 ] || fail "the traced run exits with $status: $(cat "$tmp/stderr")"
[ ! -s "$tmp/stderr" ] || fail "the traced run wrote: $(cat "$tmp/stderr")"
[ -s "$trace" ] || fail "strace wrote no trace"

used=$(sed -E -n 's/^[0-9]+ +([a-z0-9_]+)\(.*/\1/p' "$trace" | sort -u)
[ -n "$used" ] || fail "no system call found in the trace"
refused=
for call in $used; do
  [ -n "${allowed[$call]:-}" ] || refused="$refused $call"
done
[ -z "$refused" ] || fail "system calls outside SystemCallFilter=:$refused"

# A trace line that breaks one of the other rules, and the rule.
checks=(
  'PROT_WRITE\|PROT_EXEC|PROT_EXEC\|PROT_WRITE|MemoryDenyWriteExecute= refuses memory both writable and executable'
  '^[0-9]+ +(socket|socketpair)\(|RestrictAddressFamilies=none refuses every socket'
  'CLONE_NEW|^[0-9]+ +(unshare|setns)\(|RestrictNamespaces= refuses new namespaces'
)
for check in "${checks[@]}"; do
  pattern=${check%|*}
  rule=${check##*|}
  lines=$(grep -E "$pattern" "$trace" | head -n 3)
  [ -z "$lines" ] || fail "$rule:
$lines"
done

# The C library reads overcommit_memory when a thread's heap shrinks, and
# does without it where it cannot.
proc=$(grep -oE '"/proc/[^"]*"' "$trace" | grep -vE '^"/proc/(self|thread-self|[0-9]+)(/|")' |
  grep -vx '"/proc/sys/vm/overcommit_memory"' | sort -u)
[ -z "$proc" ] || fail "ProcSubset=pid shows nothing under /proc but processes: $proc"

exit_if_failed
echo "service system calls: $(wc -w <<<"$used") distinct calls, all in SystemCallFilter= ($(wc -w <<<"${!allowed[*]}") allowed); no W+X memory, socket, namespace or /proc file"
