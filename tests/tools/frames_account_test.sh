#!/usr/bin/env bash
# The main job's account of the frame rate (norva_frames_account, scripts/frames_account.sh) on frames.csv files made
# for each case: the typical interval in every run, what held the frames, exposures that stretch the frames, and
# frames that were missed, at the cold start (before frame 2: said as that, without advice) and through the run (how
# many, in how many intervals, over what time, with what helps). Usage:
# frames_account_test.sh <scripts folder>
set -uo pipefail
# shellcheck source=../../scripts/frames_account.sh
source "$1/frames_account.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

# frames NAME ROW...: frames.csv of the rows, each "INTERVAL_US DURATION_US EXPOSURE_US [STEP]" (the interval since
# the frame before, from its beginning to this one's, as frames are stamped where they began: the frame before's
# length and those of the frames missed after it; the first row's is its time); a duration of -1: the device reports none. Rows with a STEP (how far
# the buffer's offset moved on since the frame before: 1, or 1 and the frames missed) give the table the offset column
# norva_frames writes; rows without one, the table of a tool that wrote none.
frames() {
  local name=$1 row header="frame,exposure_us,gain,brightness,temperature_k,focus,patch_r,patch_g,patch_b,time_us"
  shift
  {
    if [ "$(wc -w <<<"$1")" -eq 4 ]; then echo "$header,duration_us,offset"; else echo "$header,duration_us"; fi
    for row in "$@"; do echo "$row"; done |
      awk '{ t += $1; o += NR > 1 ? $4 : 100; printf "%d,%d,1.000,0.0000,3000,0.0000,60.0,60.0,60.0,%d,%d", NR - 1, $3, t, $2
             if (NF == 4) printf ",%d", o
             printf "\n" }'
  } >"$scratch/$name.csv"
}

# repeat COUNT ROW: the row COUNT times.
repeat() { for ((i = 0; i < $1; i++)); do echo "$2"; done; }

# case_ NAME FPS EXPECTED: the account of NAME.csv at the paced rate FPS is the text EXPECTED (empty: nothing).
case_() {
  local got
  got=$(norva_frames_account "$scratch/$1.csv" "$2")
  if [ "$got" = "$3" ]; then
    echo "ok   $1"
  else
    printf 'FAIL %s:\n  got      %s\n  expected %s\n' "$1" "$got" "$3"
    failures=$((failures + 1))
  fi
}

mode="Frames came every 32.9 ms (30.4 frames per second), not every 10.0 ms (NORVA_SIM_PACED_FPS=100): the sensor"
mode+=" mode's frame length holds them"
# helps RATE: what helps against frames missed through the run, a paced rate of RATE or below: the rate the machine
# kept (the frames that came over the time they took, cut to a tenth), never above the rate of the frames' own length.
helps() {
  echo "(the pipeline or the device did not keep up, as on a busy machine: a NORVA_SIM_PACED_FPS of $1 or below, the" \
    "rate the machine kept, or a less busy machine gives every frame; README.md, \"Missed frames\")"
}

paced="Frames came every 33.3 ms (30.0 frames per second), the paced rate (NORVA_SIM_PACED_FPS=30)"
# Every frame at the paced rate: the typical interval, nothing else.
mapfile -t rows < <(repeat 10 "33333 33333 8000")
frames paced "${rows[@]}"
case_ paced 30 "$paced"
# Frames missed at the cold start alone (four before frame 2, as on an idle machine): said as that, with no advice.
mapfile -t rows < <(echo "0 33333 8000"; echo "33333 33333 8000"; echo "166667 33333 8000"; repeat 87 "33333 33333 8000")
frames start-missed "${rows[@]}"
case_ start-missed 30 "$paced
Missed 4 frames at the cold start, before frame 2, and none after it: the first frames are made and encoded cold (README.md, \"Missed frames\")"
# One frame missed before frame 1 and another before frame 2: both the cold start's.
mapfile -t rows < <(echo "0 33333 8000"; echo "66667 33333 8000"; echo "66667 33333 8000"; repeat 7 "33333 33333 8000")
frames start-missed-twice "${rows[@]}"
case_ start-missed-twice 30 "$paced
Missed 2 frames at the cold start, before frame 2, and none after it: the first frames are made and encoded cold (README.md, \"Missed frames\")"
# Frames missed after the cold start alone, the first right after it (before frame 3): the busy machine's line.
mapfile -t rows < <(echo "0 33333 8000"; repeat 2 "33333 33333 8000"; echo "66667 33333 8000"; repeat 3 "33333 33333 8000"
  echo "100000 33333 8000"; repeat 2 "33333 33333 8000")
frames run-missed "${rows[@]}"
case_ run-missed 30 "$paced
Missed 3 frames in 2 of the 9 intervals (at most 2 in one, before frame 7): from the first of the 10 frames to the last took 0.40 s, where their own lengths add up to 0.30 s $(helps 22.5)"
# The sensor mode's frames are longer than the paced period: they hold the rate, the light does not.
mapfile -t rows < <(repeat 10 "32947 32947 8000")
frames mode "${rows[@]}"
case_ mode 100 "$mode, not the light (exposures of up to 8.0 ms fit in it)"
# Most intervals span two frames (a busy machine), a few one: the rate is the typical interval, not the shortest,
# and the missed frames are counted.
mapfile -t rows < <(repeat 3 "32947 32947 8000"; repeat 26 "65894 32947 8000"; echo "32947 32947 8000")
frames mode-missed "${rows[@]}"
case_ mode-missed 100 "${mode/32.9 ms (30.4/65.9 ms (15.2} to one every 32.9 ms, not the light (exposures of up to 8.0 ms fit in it); missed frames (below) part them further
Missed 26 frames in 26 of the 29 intervals (at most 1 in one, before frame 3): from the first of the 30 frames to the last took 1.81 s, where their own lengths add up to 0.96 s $(helps 16.0)"
# Frames missed at the cold start, the mode holding the rate: the typical interval is the mode's frame, and the missed
# frames have the cold start's line.
mapfile -t rows < <(echo "0 32947 8000"; echo "32947 32947 8000"; echo "691887 32947 8000"; repeat 7 "32947 32947 8000")
frames mode-start-missed "${rows[@]}"
case_ mode-start-missed 100 "$mode, not the light (exposures of up to 8.0 ms fit in it)
Missed 20 frames at the cold start, before frame 2, and none after it: the first frames are made and encoded cold (README.md, \"Missed frames\")"
# At the paced rate, frames missed two and three at a time from the start on: those of the cold start said apart, the
# rest with what helps, over the intervals after the cold start; the typical interval is parted by them.
mapfile -t rows < <(echo "0 33333 8000"; repeat 4 "100000 33333 8000"; repeat 5 "66667 33333 8000")
frames busy "${rows[@]}"
case_ busy 30 "Frames came every 66.7 ms (15.0 frames per second), not every 33.3 ms (NORVA_SIM_PACED_FPS=30): missed frames (below) part them
Missed 4 frames at the cold start, before frame 2: the first frames are made and encoded cold (README.md, \"Missed frames\")
Missed 9 frames in 7 of the 7 intervals after the cold start (at most 2 in one, before frame 3): from frame 2 to the last of the 10 frames took 0.53 s, where their own lengths add up to 0.23 s $(helps 13.1)"
# A dim light: exposures grow past the paced period and stretch their own frames (a frame lasts at least its
# exposure). The stretched frames are no missed frames.
frames dim "0 33333 20000" "33333 33333 30000" "33333 50120 50000" "50120 50120 50000" "50120 90120 90000" \
  "90120 160120 160000"
case_ dim 30 "Frames came every 50.1 ms (20.0 frames per second), not every 33.3 ms (NORVA_SIM_PACED_FPS=30): exposures (below) stretch them
The light is too dim for 30.0 frames per second: exposures of up to 160.0 ms stretch the frames to one every 160.1 ms (NORVA_SIM_LIGHT raises the light)"
# A device that reports no durations: a frame's length is the shortest interval.
frames no-duration "0 -1 8000" "33333 -1 8000" "33333 -1 8000" "66667 -1 8000" "33333 -1 8000"
case_ no-duration 30 "$paced
Missed 1 frame in 1 of the 4 intervals: from the first of the 5 frames to the last took 0.17 s, where their own lengths add up to 0.13 s $(helps 24.0)"
# A frame missed where the frames' length changes, short before long (a dim light comes: the frame missed still had
# the earlier length, the later frame has the long one) and long before short (the light comes back): one frame each,
# whether counted from the buffers' offsets or, in a table without them, from the time less the earlier frame's length
# in lengths of the earlier frame (the frame whose length grows begins as early after the frame missed as the one
# after it would). The frames' own lengths over the run are those of the frames that began in it: all but the last.
# The frames' own length is the typical interval: missed frames do not part them.
dim="Frames came every 117.6 ms (8.5 frames per second), not every 33.3 ms (NORVA_SIM_PACED_FPS=30): exposures (below)"
dim+=" stretch them
The light is too dim for 30.0 frames per second: exposures of up to 117.5 ms stretch the frames to one every 117.6 ms"
dim+=" (NORVA_SIM_LIGHT raises the light)
Missed 1 frame in 1 of the 8 intervals: from the first of the 9 frames to the last took 0.72 s, where their own"
dim+=" lengths add up to 0.69 s $(helps 8.5)"
mapfile -t rows < <(repeat 3 "33334 33334 20000 1"; echo "66668 117584 117500 2"; repeat 5 "117584 117584 117500 1")
frames short-before-long "${rows[@]}"
case_ short-before-long 30 "$dim"
frames short-before-long-no-offsets "${rows[@]% *}"
case_ short-before-long-no-offsets 30 "$dim"
light="$paced
The light is too dim for 30.0 frames per second: exposures of up to 117.5 ms stretch the frames to one every 117.6 ms"
light+=" (NORVA_SIM_LIGHT raises the light)
Missed 1 frame in 1 of the 9 intervals: from the first of the 10 frames to the last took 0.75 s, where their own"
light+=" lengths add up to 0.64 s $(helps 11.9)"
mapfile -t rows < <(echo "0 117584 117500 1"; repeat 3 "117584 117584 117500 1"; echo "235168 33334 20000 2"
  repeat 5 "33334 33334 20000 1")
frames long-before-short "${rows[@]}"
case_ long-before-short 30 "$light"
frames long-before-short-no-offsets "${rows[@]% *}"
case_ long-before-short-no-offsets 30 "$light"
# One frame missed where a short frame gives way to long ones, the frame missed already long (its exposure came
# before it): in a table without offsets the gap past the earlier frame is a whole frame of the later length, not
# three and a half of the earlier one; as many as the offsets tell.
mapfile -t rows < <(repeat 3 "33334 33334 20000 1"; echo "150918 117584 117500 2"; repeat 5 "117584 117584 117500 1")
missedLong="${dim/0.72 s, where their own lengths add up to 0.69 s/0.81 s, where their own lengths add up to 0.69 s}"
frames missed-long "${rows[@]}"
case_ missed-long 30 "$missedLong"
frames missed-long-no-offsets "${rows[@]% *}"
case_ missed-long-no-offsets 30 "$missedLong"
# Frames of both lengths missed in one interval: the offsets alone tell how many.
mapfile -t rows < <(repeat 4 "33334 33334 20000 1"; echo "184252 117584 117500 3"; repeat 5 "117584 117584 117500 1")
frames both-lengths-missed "${rows[@]}"
case_ both-lengths-missed 30 "${dim/Missed 1 frame in 1 of the 8 intervals: from the first of the 9 frames to the last took 0.72 s, where their own lengths add up to 0.69 s/Missed 2 frames in 1 of the 9 intervals: from the first of the 10 frames to the last took 0.87 s, where their own lengths add up to 0.72 s}"
# A dim light coming frame by frame, in a table without offsets: a frame missed at the cold start, then one of the
# growing length missed before a frame twice as long. The interval less the earlier frame's length counts it (less
# the later frame's, a growing length hides it); the run's own lengths are those of frames 2 to 9, which began in it.
mapfile -t rows < <(echo "0 33334 20000"; echo "33334 33334 20000"; echo "66668 33334 20000"; echo "33334 40000 39900"
  echo "40000 50000 49900"; echo "50000 60000 59900"; echo "60000 70000 69900"; echo "70000 80000 79900"
  echo "160000 160000 159900"; repeat 2 "160000 160000 159900")
frames growing-missed "${rows[@]}"
case_ growing-missed 30 "Frames came every 63.3 ms (15.8 frames per second), not every 33.3 ms (NORVA_SIM_PACED_FPS=30): exposures (below) stretch them; missed frames (below) part them
The light is too dim for 30.0 frames per second: exposures of up to 159.9 ms stretch the frames to one every 160.0 ms (NORVA_SIM_LIGHT raises the light)
Missed 1 frame at the cold start, before frame 2: the first frames are made and encoded cold (README.md, \"Missed frames\")
Missed 1 frame in 1 of the 8 intervals after the cold start: from frame 2 to the last of the 11 frames took 0.73 s, where their own lengths add up to 0.65 s $(helps 10.9)"
# One frame: no interval, nothing to say.
frames one "0 33333 8000"
case_ one 30 ""

echo "$failures case(s) failed"
[ "$failures" -eq 0 ]
