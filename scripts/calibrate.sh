#!/usr/bin/env bash
# Calibrates a sensor of the simulated board again: a Release build of the calibration tool (tools/norva_calibrate),
# then the tool run from the repository's root, so that the setup file it writes into data/setup names its grid
# files as data/setup/<name>/lsh_<kelvin>K.lsh. Arguments go to the tool before the output folder, for example
#   scripts/calibrate.sh                                   # the OV4689 at position 0, as committed
#   scripts/calibrate.sh --sensor IMX219_0 --mode 1        # another sensor (NORVA_SIM_SENSORS plugs it in)
# See `scripts/calibrate.sh --help` for the options. A wrong command line, or a file or folder the tool could not
# write, is refused before the build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/release"
# shellcheck source=steps.sh
source "$root/scripts/steps.sh"
# shellcheck source=checks.sh
source "$root/scripts/checks.sh"
fail() { # status what why
  echo "calibrate.sh: $2: $3" >&2
  exit "$1"
}

# ---- the tool's command line, checked before the build as the tool checks it ----
# The checks of tools/norva_calibrate.cpp (parseOptions) on the arguments the tool gets, with its messages, so that a
# mistake is refused at once rather than after the build; the tool checks them again. tests/tools/
# run_first_steps_test.sh gives the tool each command line refused here and expects the same refusal.
refuse() { # status message
  echo "norva_calibrate: $2" >&2
  exit "$1"
}
# numbers LIST: a list of numbers as the tool reads it (separated by commas, one comma at the end ignored, each in the
# form strtod reads in decimal), sorted, one a line; fails when an item is no number or comes twice.
numbers() {
  LIST=$1 awk 'BEGIN {
    text = ENVIRON["LIST"]
    if (text ~ /,$/) text = substr(text, 1, length(text) - 1)
    n = split(text, item, ",")
    if (n == 0) exit 1
    for (i = 1; i <= n; i++) {
      if (item[i] !~ /^[[:space:]]*[-+]?([0-9]+[.]?[0-9]*|[.][0-9]+)([eE][-+]?[0-9]+)?$/) exit 1
      v[i] = item[i] + 0
      if (v[i] > 1e308 || v[i] < -1e308) exit 1
      for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    }
    for (i = 2; i <= n; i++) if (v[i] == v[i - 1]) exit 1
    for (i = 1; i <= n; i++) printf "%.17g\n", v[i]
  }'
}
# whole_number TEXT: TEXT read as the tool reads a mode or a tile (decimal, at most 65535) into `number`.
whole_number() {
  [[ "$1" =~ ^[[:space:]]*\+?0*([0-9]{0,5})$ ]] && [ -n "${1//[^0-9]/}" ] || return 1
  number=$((10#${BASH_REMATCH[1]:-0}))
  [ "$number" -le 65535 ]
}
sensor=OV4689_0
name=""
base="$root/data/setup/reference.txt"
help=""
temperatures=$(numbers 2800,3000,4000,5000,6500,7500)
shading=$(numbers 3000,6500)
args=("$@" data/setup)
out=""
for ((i = 0; i < ${#args[@]}; i++)); do
  a=${args[i]}
  if [ "$a" = "-h" ] || [ "$a" = "--help" ]; then
    help=1
    break
  elif [[ "$a" =~ ^--(sensor|mode|temperatures|shading|tile|name|base)$ ]] && [ $((i + 1)) -lt ${#args[@]} ]; then
    i=$((i + 1))
    value=${args[i]}
    case "$a" in
    --sensor) sensor=$value ;;
    --mode) whole_number "$value" || refuse 2 "$a: not a mode number" ;;
    --temperatures)
      temperatures=$(numbers "$value") && [ "$(wc -l <<<"$temperatures")" -ge 2 ] &&
        [ "$(wc -l <<<"$temperatures")" -le 20 ] || refuse 2 "$a: not a list of 2 to 20 different temperatures"
      ;;
    --shading) shading=$(numbers "$value") || refuse 2 "$a: not a list of different temperatures" ;;
    --tile)
      whole_number "$value" && [ "$number" -ge 16 ] && [ $((number & (number - 1))) -eq 0 ] ||
        refuse 2 "$a: not a power of two from 16 on"
      ;;
    --name)
      name=$value
      [ -n "$name" ] && [[ "$name" != *[/\ $'\t']* ]] || refuse 2 "$a: a name without blanks or slashes"
      ;;
    --base) base=$value ;;
    esac
  elif [ -n "$a" ] && [ "${a:0:1}" = "-" ]; then
    refuse 2 "$a: unknown option, or its value is missing (--help lists them)"
  elif [ -z "$out" ]; then
    out=$a
  else
    refuse 2 "$a: one output folder only"
  fi
done
if [ -z "$help" ]; then
  # An option given last took data/setup as its value: the tool would print its usage; its value is missing.
  [ -n "$out" ] || refuse 2 "${args[-2]}: unknown option, or its value is missing (--help lists them)"
  refusal=$(T=$temperatures S=$shading awk 'BEGIN {
    nt = split(ENVIRON["T"], t, "\n"); ns = split(ENVIRON["S"], s, "\n")
    for (i = 1; i <= nt; i++) if (t[i] < 2000 || t[i] > 10000) { printf "%g K: the simulated light spans 2000 to 10000 K", t[i]; exit }
    for (i = 1; i <= ns; i++) {
      for (j = 1; j <= nt && t[j] != s[i]; j++) ;
      if (j > nt) { printf "--shading %g: not among the measured temperatures", s[i]; exit }
    }
  }')
  [ -z "$refusal" ] || refuse 2 "$refusal"
  if [ -z "$name" ]; then
    name=${sensor%_*}
    name=${name,,}
    [ -n "$name" ] && [[ "$name" != *[/\ $'\t']* ]] || refuse 2 "give the files a name with --name"
  fi
  # The tool runs from the repository's root: a relative path is read from there.
  (cd "$root" && [ -f "$base" ] && [ -r "$base" ]) || refuse 1 "cannot read the base setup file $base"
  # What it writes: data/setup/NAME.txt and the folder data/setup/NAME of the grid files (made when missing, else
  # written into).
  (cd "$root" && norva_folder_target "cannot make the folder $out" "$out" &&
    norva_folder_target "cannot make the folder $out/$name" "$out/$name")
  if (cd "$root" && [ -e "$out/$name.txt" ] && [ ! -f "$out/$name.txt" ]); then
    fail 1 "cannot write $out/$name.txt" "it is not a regular file"
  fi
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
norva_build "$log" "$build" "${NORVA_JOBS:-$(nproc)}" norva_calibrate
rm -f "$log"
trap - EXIT
if [ -n "$help" ]; then
  exec "$build/tools/norva_calibrate" --help
fi

cd "$root"
export NORVA_PLATFORM=sim
# The board carries the sensor being calibrated, unless the caller has plugged in sensors of their own.
export NORVA_SIM_SENSORS="${NORVA_SIM_SENSORS:-$sensor}"
# The tool in place of this script: stopping or killing the script stops the calibration.
exec "$build/tools/norva_calibrate" "$@" data/setup
