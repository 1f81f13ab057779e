#!/usr/bin/env bash
# Calibrates a sensor of the simulated board again: a Release build of the calibration tool (tools/norva_calibrate),
# then the tool run from the repository's root, so that the setup file it writes into data/setup names its grid
# files as data/setup/<name>/lsh_<kelvin>K.lsh. Arguments go to the tool before the output folder, for example
#   scripts/calibrate.sh                                   # the OV4689 at position 0, as committed
#   scripts/calibrate.sh --sensor IMX219_0 --mode 1        # another sensor (NORVA_SIM_SENSORS plugs it in)
# See `scripts/calibrate.sh --help` for the options. A wrong command line, a file or folder the tool could not
# write, or a variable of the simulated platform it would refuse, is refused before the build.
set -euo pipefail
root=$(cd -- "$(dirname -- "$0")/.." && pwd)
build="$root/build/release"
# shellcheck source=steps.sh
source "$root/scripts/steps.sh"
# shellcheck source=checks.sh
source "$root/scripts/checks.sh"
fail() { # status what why
  echo "calibrate.sh: $2: $3" >&2
  exit "$1"
}
# SIGINT, SIGTERM or SIGHUP before the tool runs: the build is stopped (SIGTERM to it and all it started), and the
# script ends as the tool ends when it is stopped, with the status of that signal (130, 143, 129), which its help
# lists; so does every other signal that would end the script (SIGQUIT, SIGPIPE, SIGUSR1, SIGALRM...), as the tool
# answers them. Once the tool runs in the script's place, it answers them itself.
stop() { # signal
  trap '' "${norva_stop_signals[@]}"
  norva_stop_steps TERM
  echo "calibrate.sh: the calibration was interrupted before it began (during its build): $1" >&2
  exit $((128 + $(kill -l "${1#SIG}")))
}
norva_trap_stops stop

# ---- the tool's command line, checked before the build as the tool checks it ----
# The checks of tools/norva_calibrate.cpp (parseOptions, then in run the base setup file read first, the output folder
# and the sensor's mode) on the arguments the tool gets, with its messages, so that a mistake is refused at once
# rather than after the build; the tool checks them again. Its numbers are read as tools/number_option.cpp reads them. tests/tools/run_first_steps_test.sh gives
# the tool each command line refused here and expects the same refusal.
refuse() { # status message
  echo "norva_calibrate: $2" >&2
  exit "$1"
}
# The colour temperatures the simulated light takes (norva_sim::kMinIlluminant, kMaxIlluminant).
light_min=2000
light_max=10000
# whole_number OPTION TEXT MIN MAX: TEXT, the value of OPTION, read as the tool reads a whole number (norva_number)
# from MIN to MAX into `number`; else refused with the tool's message.
whole_number() {
  norva_number "$2" "$3" "$4" "" whole || refuse 2 "$1: '$2' is not a whole number from $3 to $4"
}
# temperature_list OPTION LIST: LIST, the value of OPTION, read as the tool reads a list of temperatures: items
# separated by commas (an empty list has none; a comma at the end ends the last item), each a number of the simulated
# light (norva_number). Prints them sorted, one a line; else prints the refusal of the first item that is not one and
# fails.
temperature_list() {
  local item items=() values=""
  # read ends at the end of the text (no NUL), which it reports as a failure.
  if [ -n "$2" ]; then IFS=, read -r -d '' -a items < <(printf '%s' "$2") || true; fi
  for item in "${items[@]}"; do
    norva_number "$item" "$light_min" "$light_max" || {
      echo "$1: '$item' is not a number from $light_min to $light_max"
      return 1
    }
    values+="$number"$'\n'
  done
  printf '%s' "$values" | LC_ALL=C sort -g
}
# list_size LIST: the number of items of LIST (one a line); distinct LIST: none of them comes twice (LIST sorted).
list_size() { grep -c . <<<"$1" || true; }
distinct() { [ "$(uniq <<<"$1" | grep -c .)" = "$(list_size "$1")" ]; }
# base_reason FILE: why the tool cannot read FILE as its base setup file, from the folder it runs in: the system's
# reason for a file it cannot open, "Is a directory" for a folder, "it is not a regular file" for anything else (a
# FIFO, a device); nothing when it is a regular file it reads.
base_reason() {
  local error
  if [ ! -e "$1" ]; then
    error=$(LC_ALL=C stat -L -- "$1" 2>&1) && return
    echo "${error##*: }"
  elif [ ! -r "$1" ]; then
    echo "Permission denied"
  elif [ -d "$1" ]; then
    echo "Is a directory"
  elif [ ! -f "$1" ]; then
    echo "it is not a regular file"
  fi
}
sensor=OV4689_0
mode=0
tile=0
name=""
base="$root/data/setup/reference.txt"
help=""
temperatures=$(temperature_list --temperatures 2800,3000,4000,5000,6500,7500)
shading=$(temperature_list --shading 3000,6500)
# Whether each list was given (a refusal names a default the user never typed as that).
temperatures_given=0
shading_given=0
args=("$@" data/setup)
out=""
end_of_options=0
for ((i = 0; i < ${#args[@]}; i++)); do
  a=${args[i]}
  if [ $end_of_options -eq 1 ]; then
    : # an operand, below
  elif [ "$a" = "--" ]; then
    end_of_options=1
    continue
  elif [ "$a" = "-h" ] || [ "$a" = "--help" ]; then
    help=1
    break
  elif [[ "$a" =~ ^--(sensor|mode|temperatures|shading|tile|name|base)$ ]] && [ $((i + 1)) -lt ${#args[@]} ]; then
    i=$((i + 1))
    value=${args[i]}
    case "$a" in
    --sensor) sensor=$value ;;
    --mode)
      whole_number "$a" "$value" 0 65535
      mode=$number
      ;;
    --temperatures)
      temperatures=$(temperature_list "$a" "$value") || refuse 2 "$temperatures"
      count=$(list_size "$temperatures")
      [ "$count" -ge 2 ] && [ "$count" -le 20 ] && distinct "$temperatures" ||
        refuse 2 "$a: not a list of 2 to 20 different temperatures"
      temperatures_given=1
      ;;
    --shading)
      shading=$(temperature_list "$a" "$value") || refuse 2 "$shading"
      [ -n "$shading" ] && distinct "$shading" || refuse 2 "$a: not a list of different temperatures"
      shading_given=1
      ;;
    --tile)
      # A grid's tile is a 16-bit power of two.
      whole_number "$a" "$value" 16 32768
      [ $((number & (number - 1))) -eq 0 ] || refuse 2 "$a: '$value' is not a power of two"
      tile=$number
      ;;
    --name)
      name=$value
      [ -n "$name" ] && [[ "$name" != *[/\ $'\t']* ]] || refuse 2 "$a: a name without blanks or slashes"
      ;;
    --base) base=$value ;;
    esac
    continue
  elif norva_option_word "$a"; then
    refuse 2 "$a: unknown option, or its value is missing (--help lists them)"
  fi
  if [ "$i" -lt $((${#args[@]} - 1)) ]; then
    # The script gives the tool its output folder: an argument of the user's that is not an option is none.
    fail 2 "$a" "the script takes no output folder: it writes into data/setup (see --help)"
  else
    out=$a
  fi
done
# The tool's help text, printed as the tool prints it, without a build, after the line saying what the script gives.
if [ -n "$help" ]; then
  echo "scripts/calibrate.sh [options]: builds the tool below and runs it from the repository's root with the" \
    "OUTPUT_FOLDER data/setup."
  cat "$root/tools/norva_calibrate_usage.txt"
  exit 0
fi
# An option given last took data/setup as its value: the tool would ask for the output folder; its value is missing.
[ -n "$out" ] || refuse 2 "${args[-2]}: unknown option, or its value is missing (--help lists them)"
norva_calibrated_sensor "$sensor" || refuse 2 "$sensor_refusal"
refusal=$(T=$temperatures S=$shading awk -v tg="$temperatures_given" -v sg="$shading_given" '
  function list(v, n,    i, text) {
    for (i = 1; i <= n; i++) text = text (i > 1 ? "," : "") sprintf("%g", v[i])
    return text
  }
  BEGIN {
    nt = split(ENVIRON["T"], t, "\n"); ns = split(ENVIRON["S"], s, "\n")
    for (i = 1; i <= ns; i++) {
      for (j = 1; j <= nt && t[j] != s[i]; j++) ;
      if (j > nt) {
        printf "--shading %g%s: not among the measured temperatures, %s (%s)", s[i],
          (sg ? "" : " (of the default " list(s, ns) ")"), list(t, nt), (tg ? "--temperatures" : "the default")
        exit
      }
    }
  }')
[ -z "$refusal" ] || refuse 2 "$refusal"
if [ -z "$name" ]; then
  name=${sensor%_*}
  name=${name,,}
  [ -n "$name" ] && [[ "$name" != *[/\ $'\t']* ]] || refuse 2 "give the files a name with --name"
fi
# The tool runs from the repository's root: a relative path is read from there.
reason=$(cd "$root" && base_reason "$base")
[ -z "$reason" ] || refuse 1 "cannot read the base setup file $base: $reason"
# What it writes: data/setup/NAME.txt and the folder data/setup/NAME of the grid files (made when missing, else
# written into).
(cd "$root" && norva_folder_target "cannot make the folder $out" "$out" &&
  norva_folder_target "cannot make the folder $out/$name" "$out/$name")
if (cd "$root" && [ -e "$out/$name.txt" ] && [ ! -f "$out/$name.txt" ]); then
  fail 1 "cannot write $out/$name.txt" "it is not a regular file"
fi
# A mode the sensor does not have, as its driver refuses it when the tool sets the sensor up.
norva_sensor_mode "$sensor" "$mode" || refuse 2 "--mode $mode: $mode_refusal"
# A tile the mode's frame does not hold, as the tool refuses it once it knows the frame.
[ "$tile" -eq 0 ] || norva_sensor_tile "$sensor" "$mode" "$tile" || refuse 2 "$tile_refusal"
# The simulated platform's variables, as the platform refuses them when the tool sets the sensor up: the board carries
# the sensor being calibrated, unless the caller has plugged in sensors of their own, which must hold it. Set but
# empty, it is a board without sensors (platform/README.md), refused as run.sh refuses it.
export NORVA_SIM_SENSORS="${NORVA_SIM_SENSORS-$sensor}"
norva_platform "the calibration"
norva_sim_environment "$sensor" "the calibration"

log=$(mktemp)
trap 'rm -f "$log"' EXIT
norva_build "$log" "$build" "${NORVA_JOBS:-$(nproc)}" norva_calibrate
rm -f "$log"
trap - EXIT

cd "$root"
export NORVA_PLATFORM=sim
# The tool in place of this script: stopping or killing the script stops the calibration.
exec "$build/tools/norva_calibrate" "$@" data/setup
