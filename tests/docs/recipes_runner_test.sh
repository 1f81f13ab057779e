#!/usr/bin/env bash
# The rules of recipes_test.sh on small Markdown files of this test's making, with GStreamer's core elements only:
# what runs, what fails a block, what is skipped, and the files the runner refuses.
#   recipes_runner_test.sh RUNNER
set -uo pipefail
runner=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/data" "$work/build" "$work/plugins"
failures=0
# GStreamer's core elements only: each run of the runner makes its registry anew.
ln -s "$(pkg-config --variable=pluginsdir gstreamer-1.0)/libgstcoreelements.so" "$work/plugins/"
export GST_PLUGIN_SYSTEM_PATH_1_0="$work/plugins"

# case_ NAME STATUS [VAR=VALUE...] -- TEXT...: the runner on NAME.md, whose text comes on standard input, with frame
# counts lowered to 3 and the environment given; expects exit status STATUS and each TEXT among what it printed.
case_() {
  local name=$1 status=$2 envs=() out rc text problems=()
  shift 2
  while [ "$1" != "--" ]; do
    envs+=("$1")
    shift
  done
  shift
  cat >"$work/src/$name.md"
  out=$(env NORVA_RECIPE_FRAMES=3 NORVA_RECIPE_TIMEOUT=60 "${envs[@]}" bash "$runner" "$work/src" "$work/build" \
    "$name.md" 2>&1)
  rc=$?
  [ $rc -eq "$status" ] || problems+=("exit status $rc, expected $status")
  for text in "$@"; do
    grep -qF -- "$text" <<<"$out" || problems+=("missing: $text")
  done
  if [ ${#problems[@]} -eq 0 ]; then
    echo "ok   $name"
  else
    echo "FAIL $name"
    printf '     %s\n' "${problems[@]}"
    sed 's/^/     | /' <<<"$out"
    failures=$((failures + 1))
  fi
}

# What runs, and what each pipeline shows.
case_ runs 0 -- "ok   runs.md:2" "frames: fakesink0 2" "runs.md: 1 blocks ran, 0 skipped, 0 failed" <<'MD'
A pipeline:
```sh
gst-launch-1.0 fakesrc num-buffers=2 ! fakesink
```
MD
case_ frame-counts-lowered 0 -- "fakesrc num-buffers=3 ! identity eos-after=3" "frames: fakesink0 2" <<'MD'
```sh
gst-launch-1.0 fakesrc num-buffers=99999999999999999999 ! identity eos-after=1000 ! fakesink
```
MD
case_ one-session 0 -- "ok   one-session.md:5" <<'MD'
```sh
export RECIPE_WORD=carried
cd data
```
```sh
test "$RECIPE_WORD" = carried && test "$(basename "$PWD")" = data
```
MD
case_ indented-block 1 -- "FAIL indented-block.md:3" <<'MD'
- In a list:

  ```sh
  false
  ```
MD
case_ other-languages 0 -- "other-languages.md: 0 blocks ran" <<'MD'
```cpp
false
```
```
false
```
MD

# What fails a block; the blocks after it still run.
case_ failing-command 1 -- "FAIL failing-command.md:1: status 1 of: false" "ok   failing-command.md:4" \
  "1 blocks ran, 0 skipped, 1 failed" <<'MD'
```sh
false
```
```sh
true
```
MD
case_ failing-pipeline 1 -- "FAIL failing-pipeline.md:1: exit status 1: gst-launch-1.0 fakesrc ! no-such-element" <<'MD'
```sh
gst-launch-1.0 fakesrc ! no-such-element ! fakesink
```
MD
case_ failing-in-background 1 -- "FAIL failing-in-background.md:1: exit status 1" <<'MD'
```sh
gst-launch-1.0 fakesrc ! no-such-element ! fakesink &
true
```
MD
case_ no-frame 1 -- "FAIL no-frame.md:1: no frame reached fakesink1" <<'MD'
```sh
gst-launch-1.0 fakesrc num-buffers=2 ! fakesink fakesrc num-buffers=0 ! fakesink
```
MD
case_ no-end 1 NORVA_RECIPE_TIMEOUT=3 -- "FAIL no-end.md:1: did not end within 3 s" <<'MD'
```sh
gst-launch-1.0 fakesrc ! fakesink
```
MD

# What the recipes make goes under out/: a file or folder they leave elsewhere in the repository's root fails the file.
case_ writes-under-out 0 -- "ok   writes-under-out.md:1" <<'MD'
```sh
mkdir -p out/frames && echo made >out/frames/one.txt && echo made >out/two.txt
```
MD
case_ writes-in-root 1 -- "ok   writes-in-root.md:1" \
  "FAIL writes-in-root.md: the recipes leave 3 entries in the repository's root, not under out/: frame_000.png, frames, sync.txt" \
  <<'MD'
```sh
echo made >sync.txt && echo made >frame_000.png && mkdir frames && mkdir -p out && echo made >out/kept.txt
```
MD

# Skipped, with the reason.
case_ skipped 0 -- "skip skipped.md:5: needs a display" "0 blocks ran, 1 skipped, 0 failed" <<'MD'
A window. The line `<!-- recipe: skip (REASON) -->` marks a block
that a test cannot run:

<!-- recipe: skip (needs a display) -->
```sh
false
```
MD

# Files the runner refuses.
case_ never-closed 2 -- "never-closed.md:2: a block that is never closed" <<'MD'
Text
```sh
true
MD
case_ malformed-marker 2 -- "malformed-marker.md:1: a recipe marker is written <!-- recipe: skip (REASON) -->" <<'MD'
<!-- recipe: skipped, needs a display -->
```sh
true
```
MD
case_ marker-astray 2 -- "marker-astray.md:2: a recipe marker stands right before a command block" <<'MD'
<!-- recipe: skip (needs a display) -->
Text
```sh
true
```
MD
case_ marker-before-other-block 2 -- "a recipe marker before a block that is not a command block" <<'MD'
<!-- recipe: skip (needs a display) -->
```cpp
int x;
```
MD

[ $failures -eq 0 ] || exit 1
