# shellcheck shell=bash
# Reads examples/service/distill-alternatives.service for the service_*_test.sh
# scripts: source it with $unit naming the unit file. Values are taken as
# written: the example quotes and escapes nothing.

# Every value of KEY= in the unit, in order.
# shellcheck disable=SC2154 # $unit is the sourcing script's
unit_values() { sed -n "s/^$1=//p" "$unit"; }

# The last value of KEY=, the one systemd keeps for a single-valued setting.
unit_value() { unit_values "$1" | tail -n 1; }

# Environment=NAME=VALUE settings, by name.
declare -A unit_env=()
while IFS= read -r assignment; do
  unit_env[${assignment%%=*}]=${assignment#*=}
done < <(unit_values Environment)

# ExecStart= with each ${NAME} replaced by its Environment= value, as
# systemd expands it.
unit_command() {
  local line name
  line=$(unit_value ExecStart)
  for name in "${!unit_env[@]}"; do
    line=${line//"\${$name}"/${unit_env[$name]}}
  done
  echo "$line"
}
