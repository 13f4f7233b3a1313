#!/bin/bash
# Checks the examples of examples/service/ as systemd and cron read them:
# systemd-analyze verify passes on the service and the timer without a
# word about them (their Documentation= page found in doc/), the service's
# exposure rates 1.0 or lower under systemd-analyze security --offline, and
# the cron.d entry runs the service's command as its user on the timer's
# schedule, at the service's processor and I/O priorities.
#
#   bash tests/service_units_test.sh PROGRAM   (exit 77: systemd-analyze is
#                                               missing; the cron.d entry is
#                                               checked all the same)
set -u

program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
root=$(cd "$(dirname "$0")/.." && pwd)
examples=$root/examples/service
# DISTILL_SERVICE_UNIT lets a broken copy of the unit be checked, to see this test fail.
unit=${DISTILL_SERVICE_UNIT:-$examples/distill-alternatives.service}
timer=$examples/distill-alternatives.timer
cron=$examples/distill-alternatives.cron.d
max_exposure=1.0

# shellcheck source=tests/service_unit.sh
. "$root/tests/service_unit.sh"

# shellcheck source=tests/checks.sh
. "$root/tests/checks.sh"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# --- The cron.d entry: one job, the service's user and command.
[ -z "$(tail -c 1 "$cron")" ] || fail "$cron does not end in a newline: cron drops its last line"
jobs=$(grep -Ev '^[[:space:]]*(#|$)|^[A-Za-z_]+=' "$cron")
if [ "$(wc -l <<<"$jobs")" -ne 1 ] || [ -z "$jobs" ]; then
  fail "$cron holds not one job but: $jobs"
fi
read -r minute hour day month weekday user command <<<"$jobs"
[ "$user" = "$(unit_value User)" ] || fail "cron.d runs as '$user', the service as '$(unit_value User)'"
# The service's command behind nice, chrt and ionice with the service's
# priorities.
case $(unit_value IOSchedulingClass) in
  realtime) io_class=1 ;;
  best-effort) io_class=2 ;;
  idle) io_class=3 ;;
  *) io_class= ;;
esac
[ -n "$io_class" ] && [ -n "$(unit_value Nice)" ] && [ -n "$(unit_value IOSchedulingPriority)" ] ||
  fail "the service sets not all of Nice=, IOSchedulingClass= and IOSchedulingPriority="
case $(unit_value CPUSchedulingPolicy) in
  batch | idle) policy="/usr/bin/chrt --$(unit_value CPUSchedulingPolicy) 0 " ;;
  *) policy= ;;
esac
niced="/usr/bin/nice -n $(unit_value Nice) $policy/usr/bin/ionice -c $io_class -n $(unit_value IOSchedulingPriority) $(unit_command)"
[ "$command" = "$niced" ] || fail "cron.d runs '$command', not the service's command at its priorities: '$niced'"
[ "$day $month $weekday" = "* * *" ] || fail "cron.d runs on days '$day $month $weekday', not daily"

# The values a cron time field stands for: lists of N, A-B and * with /STEP.
cron_field() {
  local field=$1 last=$2 part range step from to n
  for part in ${field//,/ }; do
    range=${part%/*}
    step=1
    [ "$range" = "$part" ] || step=${part#*/}
    case $range in
      "*") from=0 to=$last ;;
      *-*) from=${range%-*} to=${range#*-} ;;
      *) from=$range to=$range ;;
    esac
    for ((n = from; n <= to; n += step)); do echo "$n"; done
  done
}
cron_times=$(for h in $(cron_field "$hour" 23); do
  for m in $(cron_field "$minute" 59); do printf '%02d:%02d\n' "$h" "$m"; done
done | sort -u | paste -sd ' ')

if ! command -v systemd-analyze >/dev/null; then
  exit_if_failed
  echo "skipped: systemd-analyze is not installed (the cron.d entry agrees with the service)" >&2
  exit 77
fi

# --- The timer fires at the cron entry's times, every day. systemd 252 labels
# the later firings "Iter. #N", 257 "Iteration #N".
calendar=$(sed -n 's/^OnCalendar=//p' "$timer")
timer_times=$(systemd-analyze calendar --iterations=12 "$calendar" 2>&1 |
  sed -En 's/^ *(Next elapse|Iter(ation|\.) #[0-9]+): .* ([0-9]{2}:[0-9]{2}):[0-9]{2}.*/\3/p' | sort -u | paste -sd ' ')
[ -n "$timer_times" ] && [ "$timer_times" = "$cron_times" ] ||
  fail "the timer's OnCalendar=$calendar fires at '$timer_times', cron.d at '$cron_times'"

# --- verify, on copies whose ExecStart= names the built program: verify
# wants the binary to be there. Warnings only print, so any line about these
# units fails; lines about the host's own units are shown and let pass.
mkdir "$tmp/units" "$tmp/man" "$tmp/man/man1"
sed "s|^ExecStart=/usr/bin/distill-alternatives |ExecStart=$program |" "$unit" \
  >"$tmp/units/distill-alternatives.service"
cp "$timer" "$tmp/units/"
grep -q "^ExecStart=$program " "$tmp/units/distill-alternatives.service" ||
  fail "ExecStart= does not run /usr/bin/distill-alternatives"
cp "$root/doc/distill-alternatives.1" "$tmp/man/man1/"
man=--man=false
if command -v man >/dev/null; then man=--man=true; fi
report=$(cd "$tmp/units" && MANPATH=$tmp/man systemd-analyze verify "$man" --recursive-errors=no \
  "$tmp/units/distill-alternatives.service" "$tmp/units/distill-alternatives.timer" 2>&1)
status=$?
ours=$(grep -E "distill-alternatives|$tmp" <<<"$report")
[ "$status" -eq 0 ] && [ -z "$ours" ] || fail "systemd-analyze verify (status $status):
$report"
others=$(grep -Ev "distill-alternatives|$tmp" <<<"$report")
[ -z "$others" ] || echo "note: systemd-analyze verify on the host's units: $others" >&2

# --- The sandbox's rating.
threshold=$(awk -v m="$max_exposure" 'BEGIN { print m * 10 }')
rating=$(systemd-analyze security --offline=true --threshold="$threshold" \
  "$tmp/units/distill-alternatives.service" 2>&1)
status=$?
exposure=$(sed -En 's/.*Overall exposure level for distill-alternatives\.service: ([0-9.]+).*/\1/p' <<<"$rating")
if [ -z "$exposure" ]; then
  fail "systemd-analyze security gave no exposure (status $status): $rating"
elif [ "$status" -ne 0 ] || ! awk -v e="$exposure" -v m="$max_exposure" 'BEGIN { exit !(e <= m) }'; then
  fail "exposure $exposure, above $max_exposure (status $status); what it counts against the unit:
$(grep '✗' <<<"$rating")"
fi

exit_if_failed
echo "service units: verify passes on the service and the timer; exposure $exposure (at most $max_exposure); cron.d runs the service's command at $cron_times"
