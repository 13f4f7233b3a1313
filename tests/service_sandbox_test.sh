#!/bin/bash
# Runs PROGRAM the way examples/service/distill-alternatives.service does:
# its ExecStart= line with its Environment= values, as an unprivileged user
# without capabilities, in the file-system view its sandbox gives: every
# mount read-only but ReadWritePaths=, /tmp and /var/tmp private and empty,
# /home, /root and /run/user hidden, a /dev of a few nodes, a /proc of the
# user's own processes, no network. The example tree sits at LOGS_DIR.
#
# Once the view is right, the run puts the expected links file in place with
# nothing on standard error. With the output's directory read-only too, as a
# wrong ReadWritePaths= makes it, the run fails clearly with status 1 and
# leaves the previous links file alone.
#
#   bash tests/service_sandbox_test.sh PROGRAM   (exit 77: no root, or mount
#                                                 namespaces are refused)
set -u

program=$1
root=$(cd "$(dirname "$0")/.." && pwd)
# DISTILL_SERVICE_UNIT lets a broken copy of the unit be run, to see this test fail.
unit=${DISTILL_SERVICE_UNIT:-$root/examples/service/distill-alternatives.service}
expected=$root/debian/tests/examples.expected

if [ "$(id -u)" != 0 ]; then
  echo "skipped: needs root, to build a mount namespace and run the program as nobody" >&2
  exit 77
fi
for tool in unshare setpriv mount gzip; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed" >&2; exit 77; }
done
if ! why=$(unshare --mount --net --ipc --pid --fork true 2>&1); then
  echo "skipped: unshare --mount --net --ipc --pid is refused here: $why" >&2
  exit 77
fi

# shellcheck source=tests/checks.sh
. "$root/tests/checks.sh"

# shellcheck source=tests/service_unit.sh
. "$root/tests/service_unit.sh"
rw_path=$(unit_value ReadWritePaths)
logs_dir=${unit_env[LOGS_DIR]:-}
output=${unit_env[OUTPUT]:-}
command_line=$(unit_command)
read -r -a command <<<"$command_line"

if [ -z "$logs_dir" ] || [ -z "$output" ] || [ -z "$rw_path" ] || [ "${#command[@]}" -eq 0 ]; then
  echo "FAIL: $unit lacks Environment=LOGS_DIR=, Environment=OUTPUT=, ReadWritePaths= or ExecStart=" >&2
  exit 1
fi
if [ "${command[0]}" != /usr/bin/distill-alternatives ]; then
  echo "FAIL: ExecStart= runs ${command[0]}, not the packaged /usr/bin/distill-alternatives" >&2
  exit 1
fi
for path in "$logs_dir" "$rw_path"; do
  case $path in
    /srv/?*) ;;
    *) echo "FAIL: this test lays the example's paths out under /srv, not at $path" >&2; exit 1 ;;
  esac
done
[ -d /srv ] || { echo "skipped: no /srv to lay the example's paths out under" >&2; exit 77; }
# The program runs from a copy beside the logs: /usr/bin is the host's.
staged=/srv/.test-bin/distill-alternatives
command[0]=$staged

# Builds the view in the new namespaces, as root, then runs the rest of the
# arguments in it as nobody. $1: the program, to be copied to $2; $3: the
# logs, to be laid out at $4; $5: the directory to bind at $6, the unit's
# ReadWritePaths=, writable when $7 is yes. Every step must work: a view
# built halfway proves nothing.
build_view() {
  set -e
  umask 022
  local program=$1 staged=$2 logs=$3 logs_dir=$4 out=$5 rw_path=$6 writable=$7 mp opts n
  shift 7

  # ProtectSystem=strict: everything the host has mounted turns read-only.
  # Only the per-mount flag changes, in this namespace's copy of the mount.
  while read -r _ _ _ _ mp opts _; do
    mp=$(printf '%b' "$mp")
    case $opts in ro | ro,*) continue ;; esac
    mount -n -o "remount,bind,${opts/#rw/ro}" "$mp"
  done </proc/self/mountinfo

  # The logs, the program and the output's directory.
  mount -n -t tmpfs -o mode=755 srv /srv
  mkdir -p "$logs_dir" "$rw_path" "${staged%/*}" /srv/.dev
  cp -R "$logs"/. "$logs_dir"/
  cp "$program" "$staged"
  mount -n --bind "$out" "$rw_path"

  # PrivateDevices=: a /dev of its own with the harmless nodes.
  for n in null zero full random urandom tty; do
    touch "/srv/.dev/$n"
    mount -n --bind "/dev/$n" "/srv/.dev/$n"
  done
  umount -n -l /dev
  mount -n -t tmpfs -o mode=755,nosuid dev /dev
  for n in null zero full random urandom tty; do
    touch "/dev/$n"
    mount -n --move "/srv/.dev/$n" "/dev/$n"
    mount -n -o remount,bind,ro "/dev/$n"
  done
  ln -s /proc/self/fd /dev/fd
  ln -s /proc/self/fd/0 /dev/stdin
  ln -s /proc/self/fd/1 /dev/stdout
  ln -s /proc/self/fd/2 /dev/stderr
  mount -n -o remount,bind,ro /dev
  rm -rf /srv/.dev
  mount -n -o remount,bind,ro /srv
  # ReadWritePaths=, bound from a mount that is read-only by now.
  if [ "$writable" = yes ]; then
    mount -n -o remount,bind,rw "$rw_path"
  else
    mount -n -o remount,bind,ro "$rw_path"
  fi

  # PrivateTmp=: fresh, empty and writable.
  mount -n -t tmpfs -o mode=1777,nosuid,nodev tmp /tmp
  mount -n -t tmpfs -o mode=1777,nosuid,nodev tmp /var/tmp
  # ProtectHome=yes: there, but empty and closed.
  for mp in /home /root /run/user; do
    [ ! -d "$mp" ] || mount -n -t tmpfs -o ro,mode=000 home "$mp"
  done
  # ProtectProc=invisible, ProcSubset=pid, in a PID namespace of its own.
  mount -n -t proc -o ro,nosuid,nodev,noexec,hidepid=invisible,subset=pid proc /proc
  set +e

  exec setpriv --reuid=65534 --regid=65534 --clear-groups --no-new-privs \
    --inh-caps=-all --bounding-set=-all -- "$@"
}

# Runs $@ in the view with the unit's environment only; $1 says whether
# ReadWritePaths= stays writable.
in_view() {
  local writable=$1
  shift
  local assignments=() name
  for name in "${!unit_env[@]}"; do assignments+=("$name=${unit_env[$name]}"); done
  unshare --mount --propagation private --net --ipc --pid --fork \
    bash -c "$(declare -f build_view); "'build_view "$@"' view \
    "$program" "$staged" "$root/examples/logs" "$logs_dir" "$out" "$rw_path" "$writable" \
    env -i PATH=/usr/bin:/bin "${assignments[@]}" "$@"
}

# What the view looks like from inside, printed as one line per fault.
# $1: the writable directories, blank-separated; $2: LOGS_DIR.
probe_view() {
  local allowed=" $1 " logs_dir=$2 seen=" " mp opts i lines fields
  mapfile -t lines </proc/self/mountinfo
  # A mount point that was mounted over counts by its topmost, last, mount.
  # (No tac nor here-string: they want a writable /tmp, which is under test.)
  for ((i = ${#lines[@]} - 1; i >= 0; i--)); do
    set -f
    # shellcheck disable=SC2206 # the fields hold no blank: mountinfo escapes them
    fields=(${lines[i]})
    set +f
    mp=$(printf '%b' "${fields[4]}")
    opts=${fields[5]}
    case $seen in *" $mp "*) continue ;; esac
    seen+="$mp "
    case $allowed in
      *" $mp "*) case $opts in rw | rw,*) ;; *) echo "$mp is not writable" ;; esac ;;
      *) case $opts in ro | ro,*) ;; *) echo "$mp is mounted writable ($opts)" ;; esac ;;
    esac
  done
  for mp in $allowed; do
    case $seen in *" $mp "*) ;; *) echo "$mp is not a mount of its own" ;; esac
  done
  for mp in /tmp /var/tmp; do
    [ -z "$(ls -A "$mp")" ] || echo "$mp is not empty"
  done
  for mp in /home /root; do
    ! ls "$mp" >/dev/null 2>&1 || echo "$mp can be listed"
  done
  [ -r "$logs_dir" ] || echo "$logs_dir cannot be read"
  [ "$(id -u)" = 65534 ] || echo "runs as uid $(id -u)"
  ! grep -q '^CapEff:.*[1-9a-f]' /proc/self/status || echo "has capabilities: $(grep ^CapEff /proc/self/status)"
  local extra=
  for mp in /proc/*; do
    case ${mp#/proc/} in
      self | thread-self) ;;
      *[!0-9]*) extra+=" ${mp#/proc/}" ;;
    esac
  done
  [ -z "$extra" ] || echo "/proc shows more than processes:$extra"
  devices=$(sed -n 's/^ *\([^ :]*\):.*/\1/p' /proc/self/net/dev | tr '\n' ' ')
  [ "$devices" = "lo " ] || echo "network devices: $devices"
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
out=$tmp/out
mkdir "$out"
chown 65534:65534 "$out"
name=${output##*/}

# The view itself, from inside, both ways.
for writable in yes no; do
  allowed="/tmp /var/tmp"
  [ "$writable" = no ] || allowed="$allowed $rw_path"
  faults=$(in_view "$writable" bash -c "$(declare -f probe_view); "'probe_view "$@"' probe \
    "$allowed" "$logs_dir" 2>&1)
  status=$?
  if [ "$status" -ne 0 ] || [ -n "$faults" ]; then
    fail "the view (output's directory writable: $writable) is not the service's: status $status
$faults"
  fi
done

# case | output's directory writable | status | standard error
cases=(
  "ReadWritePaths= names the output's directory|yes|0|"
  "the output's directory is read-only|no|1|^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} open $rw_path/quelvar-[0-9]+: Read-only file system\$"
)
for c in "${cases[@]}"; do
  IFS='|' read -r what writable want_status want_err <<<"$c"
  before=
  [ ! -f "$out/$name" ] || before=$(od -An -tx1 "$out/$name")
  in_view "$writable" "${command[@]}" >"$tmp/stdout" 2>"$tmp/stderr"
  status=$?
  err=$(cat "$tmp/stderr")
  [ "$status" -eq "$want_status" ] || fail "$what: exit status $status, expected $want_status: $err"
  [ ! -s "$tmp/stdout" ] || fail "$what: the program wrote to standard output: $(cat "$tmp/stdout")"
  leftovers=$(cd "$out" && find . -mindepth 1 ! -name "$name")
  [ -z "$leftovers" ] || fail "$what: the output's directory holds more than $name: $leftovers"
  if [ "$want_status" -eq 0 ]; then
    [ -z "$err" ] || fail "$what: the program wrote to standard error: $err"
    if [ -f "$out/$name" ]; then
      gzip -dc "$out/$name" | cmp -s - "$expected" ||
        fail "$what: the links file differs from $expected: $(gzip -dc "$out/$name" 2>&1 | head -c 300)"
      mode=$(stat -c %a "$out/$name")
      [ "$mode" = 644 ] || fail "$what: the links file has mode $mode"
    else
      fail "$what: no links file $out/$name"
    fi
  else
    [ "$(wc -l <"$tmp/stderr")" -eq 1 ] && grep -Eq "$want_err" "$tmp/stderr" ||
      fail "$what: standard error is not the one line /$want_err/: $err"
    if [ -z "$before" ]; then
      fail "$what: no previous links file to keep (the first case failed)"
    else
      [ "$(od -An -tx1 "$out/$name")" = "$before" ] || fail "$what: the previous links file changed"
    fi
  fi
done

exit_if_failed
echo "service sandbox: the view is the unit's; the run in it writes the expected links file; a read-only output directory fails with status 1 and keeps the previous file"
