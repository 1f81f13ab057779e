# shellcheck shell=bash disable=SC2034
# Sourced by run.sh, scripts/main_job.sh and scripts/calibrate.sh: the checks of a command line and of an output
# folder. run.sh makes the main job's before it looks at the packages, configures or builds anything (a wrong
# argument or folder is refused at once, with nothing built), and the main job makes them again when it runs. A
# failed check ends the script through the `fail STATUS WHAT WHY` the script defines, which prints
# "NAME: WHAT: WHY" and exits.

# norva_option_word WORD: true when WORD, standing before "--", is an option: '-' and then a letter or a second '-',
# as the tools read their command lines (tools/command_line.h). A negative number ("-5") or a lone '-' is an
# argument, refused where it stands when it is not one.
norva_option_word() { [[ "$1" =~ ^-[-A-Za-z] ]]; }

# norva_platform [WHAT]: NORVA_PLATFORM unset, "sim" or "hw", the platforms the programs take; else refused through
# `fail` (status 2), before anything is built. With WHAT (a script that runs only on the simulated board, which WHAT
# names), only "sim" is taken: "hw" is refused rather than the run going to the simulated board unasked.
norva_platform() {
  case "${NORVA_PLATFORM:-sim}" in
  sim) ;;
  *)
    [ -z "${1-}" ] || fail 2 "NORVA_PLATFORM=\"$NORVA_PLATFORM\"" "must be \"sim\": $1 runs on the simulated board"
    [ "$NORVA_PLATFORM" = hw ] || fail 2 "NORVA_PLATFORM=\"$NORVA_PLATFORM\"" "must be \"sim\" or \"hw\""
    ;;
  esac
}

# norva_job_command_line ARGUMENTS...: the main job's command line (see ./run.sh --help). Sets `help` to 1 when
# --help or -h comes before any wrong argument (the rest is then not looked at), else `frames` when given, `folder`
# (the output folder given, else $NORVA_OUTPUT_DIR, else out/run-<date>-<time>) and checks NORVA_PLATFORM and the
# simulated platform's variables (norva_sim_environment).
# Status 2 for a wrong command line or environment.
norva_job_command_line() {
  local arg positional=0 end_of_options=0
  help=0
  folder=""
  while [ $# -gt 0 ]; do
    arg=$1
    shift
    if [ $end_of_options -eq 0 ] && { [ "$arg" = "-h" ] || [ "$arg" = "--help" ]; }; then
      help=1
      return 0
    elif [ $end_of_options -eq 0 ] && [ "$arg" = "--" ]; then
      end_of_options=1
    elif [ $end_of_options -eq 0 ] && [ "$arg" = "--frames" ]; then
      [ $# -gt 0 ] || fail 2 "--frames" "give a number of frames (see ./run.sh --help)"
      norva_number "$1" 1 1000 "" whole || fail 2 "--frames $1" "a whole number from 1 to 1000"
      frames=$number
      shift
    elif [ $end_of_options -eq 0 ] && norva_option_word "$arg"; then
      fail 2 "unknown option $arg" "see ./run.sh --help"
    elif [ $positional -eq 1 ]; then
      fail 2 "extra argument $arg" "one output folder at most (see ./run.sh --help)"
    elif [ -z "$arg" ]; then
      fail 2 "empty output folder" "give a folder name (see ./run.sh --help)"
    else
      folder=$arg
      positional=1
    fi
  done
  norva_platform
  norva_sim_environment
  if [ -z "$folder" ]; then
    folder=${NORVA_OUTPUT_DIR:-out/run-$(date +%Y%m%d-%H%M%S)}
  fi
  while [ "${#folder}" -gt 1 ] && [ "${folder%/}" != "$folder" ]; do folder=${folder%/}; done
}

# norva_board_sensors: the sensors the simulated board can carry, one a line, sorted: the names of the sensor
# registry (its `Sensors` list in sensorapi/src/sensor_registry.cpp, read without building) but the ISP's internal data
# generator, "DOR Idazida", which sits on no board position. Fails (status 2) when the source tree lacks the registry.
norva_board_sensors() {
  local registry="$root/sensorapi/src/sensor_registry.cpp"
  [ -r "$registry" ] || fail 2 "cannot read $registry" "the source tree is incomplete"
  sed -n '/^const char \*Sensors\[/,/};/p' "$registry" | grep -o '"[^"]*"' | tr -d '"' | grep -vx "DOR Idazida" |
    LC_ALL=C sort
}

# norva_board_sensor NAME: true when NAME is one of the board's sensors (norva_board_sensors, letter case as listed);
# else sets `board_sensors` to the list, comma-separated, for the refusal, and fails.
norva_board_sensor() {
  local known
  known=$(norva_board_sensors) || exit
  grep -qxF -- "$1" <<<"$known" && return
  board_sensors=$(paste -sd, <<<"$known" | sed 's/,/, /g')
  return 1
}

# norva_calibrated_sensor NAME: true when NAME is a sensor of the board that sees light, one the calibration can film
# (norva_board_sensors but the registry's data generators, its `kPseudoSensors`, which play a test pattern); else sets
# `sensor_refusal` to the calibration tool's refusal of --sensor NAME and fails.
norva_calibrated_sensor() {
  local registry="$root/sensorapi/src/sensor_registry.cpp" generators known
  generators=$(sed -n 's/^const char \*const kPseudoSensors\[\] = {\(.*\)};$/\1/p' "$registry" | grep -o '"[^"]*"' |
    tr -d '"')
  [ -n "$generators" ] || fail 2 "cannot read the data generators of $registry" "the source tree is incomplete"
  known=$(norva_board_sensors) || exit
  if ! grep -qxF -- "$1" <<<"$known"; then
    known=$(grep -vxF -- "$generators" <<<"$known" | paste -sd, | sed 's/,/, /g')
    sensor_refusal="--sensor: '$1' is not a camera sensor of the simulated board: $known"
    return 1
  fi
  grep -qxF -- "$1" <<<"$generators" || return 0
  sensor_refusal="--sensor: '$1' is the board's data generator: its test pattern sees no light, so it cannot be"
  sensor_refusal+=" calibrated"
  return 1
}

# norva_sensor_mode NAME MODE: true when the board's sensor NAME may take MODE, as its driver lists its modes
# (tools/sensor_modes.txt, read without building: every number or range of its words, also one it takes only in
# some setting); else sets `mode_refusal` to the driver's refusal and fails. A sensor the file does not list is
# left to the tool. Fails (status 2) when the source tree lacks the file.
norva_sensor_mode() {
  local modes="$root/tools/sensor_modes.txt" words
  [ -r "$modes" ] || fail 2 "cannot read $modes" "the source tree is incomplete"
  words=$(awk -v name="$1" '$1 == name { sub(/^[^ ]+ /, ""); print; exit }' "$modes")
  [ -n "$words" ] || return 0
  MODE=$2 awk -v words="$words" 'BEGIN {
    text = words
    while (match(text, /[0-9]+(-[0-9]+)?/)) {
      range = substr(text, RSTART, RLENGTH); text = substr(text, RSTART + RLENGTH)
      n = split(range, end, "-")
      if (ENVIRON["MODE"] + 0 >= end[1] + 0 && ENVIRON["MODE"] + 0 <= end[n] + 0) exit 0
    }
    exit 1
  }' && return
  mode_refusal="Mode $2 is not a mode of the sensor: $words"
  return 1
}

# norva_sensor_tile NAME MODE TILE: true when the frame of the board's sensor NAME in MODE holds the grid tile TILE (in
# colour-filter cells, two of them each way, as tools/calibration.cpp's TileFits has it), its frame read from
# tools/sensor_frames.txt without building; else sets `tile_refusal` to the calibration tool's words and fails. A
# mode the file does not list is left to the tool. Fails (status 2) when the source tree lacks the file.
norva_sensor_tile() {
  local frames="$root/tools/sensor_frames.txt" frame
  [ -r "$frames" ] || fail 2 "cannot read $frames" "the source tree is incomplete"
  frame=$(awk -v name="$1" -v mode="$2" '$1 == name && $2 == mode { print $3; exit }' "$frames")
  [ -n "$frame" ] || return 0
  tile_refusal=$(awk -v frame="$frame" -v tile="$3" -v name="$1" -v mode="$2" 'function fits(t) {
      return t >= 4 && int(int(w / 2) / 2) >= t && int(int(h / 2) / 2) >= t
    }
    BEGIN {
      split(frame, size, "x"); w = size[1]; h = size[2]
      if (fits(tile)) exit
      largest = 0
      for (t = 16; t <= 32768 && fits(t); t *= 2) largest = t
      range = largest ? "it takes a tile from 16 to " largest : "it takes no tile from 16"
      printf "--tile: %d does not fit the %s frame of %s in mode %d: %s", tile, frame, name, mode, range
    }')
  [ -n "$tile_refusal" ] && return 1
  return 0
}

# norva_number TEXT MIN MAX [above] [whole]: TEXT read as the simulated platform reads its variables and the tools
# their numbers (QOR_ReadNumber, common/src/number_text.cpp): every spelling of a finite number that C's strtod reads
# whole: blanks before it, a '+' or '-', a fraction and an exponent, a hexadecimal number ("0xBB8"). True when it is
# one from MIN to MAX (above MIN with "above"; a whole number with "whole"), with the value in `number` (a whole one in
# digits); false otherwise.
norva_number() {
  local text=$1 min=$2 max=$3 above=${4:-} whole=${5:-} read
  # The shell's printf reads a floating-point argument as C does (strtold), whole or not at all, but for an empty
  # text (0) and a quote first (the code of the character after it); what it prints is a decimal number awk reads,
  # "inf" or "nan" (not finite: refused).
  [ -n "$text" ] && [[ "$text" != [\"\']* ]] || return 1
  read=$(LC_ALL=C printf '%.17g' "$text" 2>/dev/null) && [[ "$read" != *[in]* ]] || return 1
  number=$(NUMBER=$read awk -v min="$min" -v max="$max" -v above="$above" -v whole="$whole" 'BEGIN {
    v = ENVIRON["NUMBER"] + 0
    if (!(v <= max && (above ? v > min : v >= min) && (!whole || v == int(v)))) exit 1
    if (whole) printf "%d", v; else printf "%s", ENVIRON["NUMBER"]
  }')
}

# norva_sim_number NAME WHAT MIN MAX [above] [whole]: the variable NAME, when set and not empty, is a number from MIN
# to MAX (above MIN with "above", a whole number with "whole"), read as the simulated platform reads it (norva_number).
# Else refused with status 2, "NAME="VALUE": must be WHAT from MIN to MAX".
norva_sim_number() {
  local name=$1 what=$2 min=$3 max=$4 above=${5:-} whole=${6:-} value=${!1:-} range
  [ -n "$value" ] || return 0
  range="from $min to $max"
  [ -z "$above" ] || range="above $min up to $max"
  # Two whole values are named as such; an empty WHAT leaves the range to say it all.
  [ -z "$whole" ] || [ "$(awk -v a="$min" -v b="$max" 'BEGIN { print b - a }')" != 1 ] || range="$min or $max"
  [ -z "$what" ] || range="$what $range"
  norva_number "$value" "$min" "$max" "$above" "$whole" || fail 2 "$name=\"$value\"" "must be $range"
}

# norva_device_numbers: the simulated device's numeric variables, one a line: "NAME|WHAT|MIN|MAX|above|whole" (the
# last two empty when not so), read as they stand from the platform's own table (platform/src/sim_environment.cpp),
# without building. Fails (status 2) when the source tree lacks it.
norva_device_numbers() {
  local table="$root/platform/src/sim_environment.cpp"
  [ -r "$table" ] || fail 2 "cannot read $table" "the source tree is incomplete"
  sed -nE 's/^ *\{"(NORVA_SIM_[A-Z_]+)", "([^"]*)", ([-0-9.e]+), ([-0-9.e]+), (true|false), (true|false)\},?$/\1|\2|\3|\4|\5|\6/p' \
    "$table" | sed -E 's/\|true/|x/g; s/\|false/|/g'
}

# norva_board_ports: the board's positions, one a line: "NAME PORT" (the imager port its sensor feeds), read as they
# stand from the platform's board table (platform/src/sim_default_board.cpp), without building.
norva_board_ports() {
  local table="$root/platform/src/sim_default_board.cpp"
  [ -r "$table" ] || fail 2 "cannot read $table" "the source tree is incomplete"
  grep -oE '\{\{"[^"]+", -?[0-9]+, [A-Za-z0-9]+, [0-9]+' "$table" | sed -E 's/^\{\{"([^"]+)", [^,]+, [^,]+, ([0-9]+)$/\1 \2/'
}

# norva_sim_environment: the simulated platform's variables the runs read (platform/README.md), checked as the
# simulated platform checks them, with status 2 and what each takes: NORVA_SIM_ILLUMINANT, NORVA_SIM_LIGHT,
# NORVA_SIM_SCENE, the device's numbers (norva_device_numbers: NORVA_SIM_PACED_FPS, NORVA_SIM_THREADS, ...) and
# NORVA_SIM_SENSORS (registry names, comma-separated, blanks around a name ignored, one sensor per imager port as the
# board table places them; the sensor filmed, SENSOR, must be among them). An unset or empty variable takes its
# default. norva_sim_environment [SENSOR WHO]: SENSOR is OV4689_0 and WHO "the main job" unless given.
norva_sim_environment() {
  local filmed=${1:-OV4689_0} who=${2:-the main job}
  norva_sim_number NORVA_SIM_ILLUMINANT "a colour temperature in kelvin" 2000 10000
  norva_sim_number NORVA_SIM_LIGHT "a light level (a factor)" 0 100
  local numbers line name what min max above whole
  numbers=$(norva_device_numbers) || exit
  while IFS='|' read -r name what min max above whole; do
    [ -n "$name" ] && norva_sim_number "$name" "$what" "$min" "$max" "$above" "$whole"
  done <<<"$numbers"
  case "${NORVA_SIM_SCENE:-chart}" in
  chart | flat) ;;
  *) fail 2 "NORVA_SIM_SCENE=\"$NORVA_SIM_SCENE\"" "must be \"chart\" or \"flat\"" ;;
  esac
  if [ -n "${NORVA_SIM_SENSORS+set}" ]; then
    local items item name main=0 ports port taken=""
    ports=$(norva_board_ports) || exit
    IFS=, read -ra items <<<"$NORVA_SIM_SENSORS,"
    for item in "${items[@]}"; do
      name=$(sed -E 's/^[[:blank:]]+|[[:blank:]]+$//g' <<<"$item")
      [ -n "$name" ] || continue
      norva_board_sensor "$name" ||
        fail 2 "NORVA_SIM_SENSORS=\"$NORVA_SIM_SENSORS\"" "\"$name\" is not a sensor of the simulated board: $board_sensors"
      port=$(awk -v n="$name" '$1 == n { print $2 }' <<<"$ports")
      line=$(awk -v p="$port" '$2 == p { print $1; exit }' <<<"$taken")
      [ -z "$line" ] || fail 2 "NORVA_SIM_SENSORS=\"$NORVA_SIM_SENSORS\"" \
        "\"$line\" and \"$name\" sit at one slot (imager port $port); one sensor per slot"
      taken+="$name $port"$'\n'
      [ "$name" != "$filmed" ] || main=1
    done
    [ "$main" -eq 1 ] || fail 2 "NORVA_SIM_SENSORS=\"$NORVA_SIM_SENSORS\"" "$who films $filmed: the board must carry it"
  fi
}

# norva_folder_target WHAT FOLDER: sets `target` to the folder FOLDER stands for, itself or the folder a symbolic
# link names. Refused (status 1, "WHAT: WHY"): a link that leads nowhere (a rename onto it would fail) or loops, and
# a name at which something other than a folder exists.
norva_folder_target() {
  local what=$1 folder=$2
  target=$folder
  if [ -L "$folder" ]; then
    if [ ! -e "$folder" ]; then
      [[ "$(LC_ALL=C stat -L -- "$folder" 2>&1)" != *"Too many levels of symbolic links"* ]] ||
        fail 1 "$what" "it is a symbolic link that loops"
      fail 1 "$what" "it is a dangling symbolic link"
    fi
    target=$(realpath -- "$folder")
  fi
  if [ -e "$target" ] && [ ! -d "$target" ]; then fail 1 "$what" "a file of that name exists"; fi
}

# norva_output_folder FOLDER: the main job's output folder, which must not exist or be empty (a symbolic link to an
# empty folder: that folder). Makes, through the keeper it starts (norva_output_keeper), the folders missing on the
# way to it and `work`, a temporary folder beside it
# (absolute path, made with the mode the umask gives, as norva_run makes its own), into which the run writes and which becomes the output folder when the run is done: sets `target`
# (the folder to rename `work` to), `final` (its absolute path) and `created` (the folders made on the way, outermost
# first). An empty folder the output replaces passes its permission bits, ACLs (its default ACL, which the files
# made inside inherit, too), owner and group on to `work` at once. `work_parent_fd` holds the folder `work` is in
# open, so that norva_output_cleanup finds it wherever that folder is moved. norva_output_cleanup removes them
# again. Refused with status 1 and the system's reason.
norva_output_folder() {
  local folder=$1 what="cannot create the output folder $1" parent name dir d error
  norva_folder_target "$what" "$folder"
  if [ -e "$target" ]; then
    [ -z "$(ls -A -- "$target" 2>/dev/null)" ] || fail 1 "$what" "it exists and is not empty"
  fi
  parent=$(dirname -- "$target")
  name=$(basename -- "$target")
  dir=$parent
  while [ ! -e "$dir" ]; do
    created=("$dir" "${created[@]}")
    dir=$(dirname -- "$dir")
  done
  [ -d "$dir" ] || fail 1 "$what" "Not a directory"
  # Made by the keeper (norva_output_keeper), started first: whatever instant this script is killed at (SIGKILL too),
  # the keeper knows what it made and removes that alone. It answers "made WORK" (absolute) or "no WHY".
  norva_output_keeper "$parent" "$name"
  local reply=""
  read -r -d '' -u "${norva_keeper[0]}" reply || true
  local from_keeper=${norva_keeper[0]} to_keeper=${norva_keeper[1]}
  exec {from_keeper}<&- {to_keeper}>&-
  case $reply in
  "made "*) work=${reply#made } ;;
  *)
    work=""
    fail 1 "$what" "${reply#no }"
    ;;
  esac
  exec {work_parent_fd}<"$parent"
  # The parameter file names its inputs by absolute paths, so that it serves from any folder.
  work=$(cd -- "$work" && pwd)
  final=$(cd -- "$parent" && pwd)/$name
  if [ -d "$target" ]; then
    # Owner and group where the process may give them (root), else the rest alone.
    LC_ALL=C cp -rT --attributes-only --preserve=mode,ownership,xattr -- "$target" "$work" 2>/dev/null ||
      error=$(LC_ALL=C cp -rT --attributes-only --preserve=mode,xattr -- "$target" "$work" 2>&1) ||
      fail 1 "$what" "${error##*: }"
  fi
}

# norva_output_keeper PARENT NAME: for norva_output_folder, before anything is made, starts the process that makes the
# folders missing on the way (`created`) and the temporary folder NAME's output goes into, beside it in PARENT, and
# removes what it made when the script is killed (SIGKILL), once the steps it was running have ended
# (scripts/output_keeper.sh). Its answer comes on ${norva_keeper[0]}. Not a job of the script: norva_stop_steps does
# not wait for it. It runs in a process group of its own (bash puts a coprocess there with job control on, before its
# command starts), so that a SIGKILL to the script's whole group (`timeout -s KILL`, `kill -KILL -- -PGID`) does not
# take it along; it stays in the script's session.
norva_output_keeper() {
  local job=$BASHPID
  set -m
  coproc norva_keeper {
    exec setpriv --pdeathsig URG -- bash "$norva_scripts/output_keeper.sh" "$job" "$1" "$2" "${created[@]}"
  }
  set +m
  # shellcheck disable=SC2154 # set by coproc
  disown "$norva_keeper_PID"
}

# norva_output_cleanup: removes what norva_output_folder made (nothing once `done_ok` is 1, the output in place).
# What cannot be removed is named on standard error.
norva_output_cleanup() {
  [ "${done_ok:-0}" -eq 1 ] && return
  if [ -n "${work:-}" ]; then
    local at=$work error
    # Through the folder it was made in, held open: found there even when that folder was moved meanwhile.
    if [ -n "${work_parent_fd:-}" ] && [ -d "/proc/$BASHPID/fd/$work_parent_fd" ]; then
      at="/proc/$BASHPID/fd/$work_parent_fd/${work##*/}"
    fi
    error=$(LC_ALL=C rm -rf -- "$at" 2>&1) ||
      echo "run.sh: cannot remove the unfinished output $work: ${error##*: }" >&2
  fi
  local i
  for ((i = ${#created[@]} - 1; i >= 0; i--)); do rmdir -- "${created[$i]}" 2>/dev/null || true; done
}
