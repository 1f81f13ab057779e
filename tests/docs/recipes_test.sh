#!/usr/bin/env bash
# Runs the command blocks (```sh) of Markdown files as the files write them, so that a recipe of README.md or
# CONTRIBUTING.md that no longer works fails the tests.
#   recipes_test.sh SOURCE_DIR BUILD_DIR FILE...      (each FILE relative to SOURCE_DIR)
#
# - The blocks of one file run in their order in one bash session, as a user types them into one terminal: what a
#   block exports or writes, the next one sees. A failing command does not end the session; it fails its block, and
#   the next block runs.
# - The session runs in a scratch folder standing in for the repository's root: `data` there is a link to
#   SOURCE_DIR/data and `build/release` one to BUILD_DIR, so a recipe's `$PWD/build/release/...` names the build
#   under test and `data/setup/...` the tree; what the recipes write stays in the scratch folder. What they make
#   goes under `out/`: a file or folder a file's recipes leave elsewhere at the top of the root fails that file. The environment is
#   a fresh login's: PATH, a HOME of its own (no board file of the user's), NORVA_PLATFORM=sim, the sanitizers'
#   options, GST_PLUGIN_SYSTEM_PATH_1_0 when set; GStreamer makes its registry anew in that HOME.
# - gst-launch-1.0 is a wrapper in the session's PATH. It lowers each argument "num-buffers=N" or "eos-after=N"
#   whose N is above NORVA_RECIPE_FRAMES (default 5) to that count, runs the real tool within
#   NORVA_RECIPE_TIMEOUT seconds (default 180) with NORVA_GST_PRELOAD preloaded (the sanitizer runtimes of a
#   sanitizer build), and notes its exit status and the buffers each sink rendered. At the end of a block, once its
#   background jobs have ended, every pipeline the block started must have exited 0 with at least one frame in
#   every sink.
# - A block right after the line "<!-- recipe: skip (REASON) -->" (the marker alone on its line) is not run: the
#   reason is printed. A marker that is malformed or does not stand right before a command block, and a block never
#   closed, are errors of the file.
# - Where the system allows it, the session gets a /dev/shm of its own, so that the recipes' shared exposure
#   record "norvasrc_sensor_params" meets no other run's; elsewhere the test's resource lock keeps the suites that
#   use the record apart.
# Exit status: 0 every block ran or was skipped, 1 a block failed, 2 wrong arguments or a file the runner refuses.
set -uo pipefail
if [ $# -lt 3 ]; then
  echo "usage: recipes_test.sh SOURCE_DIR BUILD_DIR FILE..." >&2
  exit 2
fi
source_dir=$(realpath "$1")
build_dir=$(realpath "$2")
shift 2
frames=${NORVA_RECIPE_FRAMES:-5}
limit=${NORVA_RECIPE_TIMEOUT:-180}
real_launch=$(command -v gst-launch-1.0) || {
  echo "recipes_test.sh: gst-launch-1.0 not found" >&2
  exit 2
}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/bin" "$scratch/launches/done" "$scratch/blocks"

# The wrapper. Its settings are written into it: the session's environment stays the recipes' own.
cat >"$scratch/bin/gst-launch-1.0" <<WRAP
#!/usr/bin/env bash
args=()
for arg in "\$@"; do
  if [[ \$arg =~ ^(num-buffers|eos-after)=([0-9]+)\$ ]] &&
    { [ \${#BASH_REMATCH[2]} -gt 9 ] || [ \$((10#\${BASH_REMATCH[2]})) -gt $frames ]; }; then
    arg="\${BASH_REMATCH[1]}=$frames"
  fi
  args+=("\$arg")
done
# Named by the time it starts, so that the names sort in the order the pipelines started.
id=\$(mktemp "$scratch/launches/\$(date +%s%N)-XXXXXX")
{
  printf gst-launch-1.0
  for arg in "\${args[@]}"; do
    if [[ \$arg =~ [[:space:]] ]]; then printf ' "%s"' "\$arg"; else printf ' %s' "\$arg"; fi
  done
  echo
} >"\$id.cmd"
# basesink reports "rendered: N" for each sink when it leaves PLAYING.
export GST_DEBUG="\${GST_DEBUG:+\$GST_DEBUG,}basesink:5" GST_DEBUG_FILE="\$id.log" GST_DEBUG_NO_COLOR=1
if [ -n "${NORVA_GST_PRELOAD:-}" ]; then
  # The tool is not built with the sanitizers: the plug-ins are scanned in its process, and the allocations it
  # leaves at exit are not the plug-in's.
  export LD_PRELOAD="${NORVA_GST_PRELOAD:-}" GST_REGISTRY_FORK=no
  export ASAN_OPTIONS="\${ASAN_OPTIONS:+\$ASAN_OPTIONS:}detect_leaks=0"
fi
timeout -k 10 $limit "$real_launch" "\${args[@]}"
status=\$?
echo "\$status" >"\$id.status"
exit "\$status"
WRAP
chmod +x "$scratch/bin/gst-launch-1.0"

# The stand-in for the repository's root.
root="$scratch/root"
mkdir -p "$root/build" "$scratch/home"
ln -s "$source_dir/data" "$root/data"
ln -s "$build_dir" "$root/build/release"

# What the session runs before, between and after the blocks. Its names start with __recipe_, out of the recipes'
# way; an ERR trap notes a failing command of a block without ending the session.
cat >"$scratch/prelude.sh" <<PRELUDE
set -o pipefail
__recipe_block="" __recipe_failed=0 __recipe_failures=0 __recipe_ran=0 __recipe_skipped=0
__recipe_error() { # status command
  echo "FAIL \$__recipe_block: status \$1 of: \$2"
  __recipe_failed=1
}
trap '__recipe_error \$? "\$BASH_COMMAND"' ERR
__recipe_begin() { # FILE:LINE
  __recipe_block=\$1 __recipe_failed=0
  echo "---- \$1"
}
# The pipelines the block started, as the wrapper noted them.
__recipe_launches() {
  local cmd id status sinks sink count seen
  for cmd in "$scratch/launches"/*.cmd; do
    [ -e "\$cmd" ] || continue
    id=\${cmd%.cmd}
    status=\$(cat "\$id.status" 2>/dev/null || echo none)
    # The last count of each sink (a sink counts anew each time it starts).
    sinks=\$(grep -o '<[^>]*> rendered: [0-9]*' "\$id.log" 2>/dev/null |
      sed -E 's/^<(.*)> rendered: ([0-9]+)\$/\1 \2/' | awk '{ n[\$1] = \$2 } END { for (s in n) print s, n[s] }' |
      sort)
    if [ "\$status" = 124 ] || [ "\$status" = 137 ]; then
      echo "FAIL \$__recipe_block: did not end within $limit s: \$(cat "\$cmd")"
      __recipe_failed=1
    elif [ "\$status" != 0 ]; then
      echo "FAIL \$__recipe_block: exit status \$status: \$(cat "\$cmd")"
      __recipe_failed=1
    else
      seen=0
      while read -r sink count; do
        [ -n "\$sink" ] || continue
        seen=1
        if [ "\$count" -eq 0 ]; then
          echo "FAIL \$__recipe_block: no frame reached \$sink: \$(cat "\$cmd")"
          __recipe_failed=1
        fi
      done <<<"\$sinks"
      if [ \$seen -eq 0 ]; then
        echo "FAIL \$__recipe_block: no sink rendered a frame: \$(cat "\$cmd")"
        __recipe_failed=1
      else
        echo "     \$(cat "\$cmd")"
        echo "     frames: \$(echo "\$sinks" | paste -sd, | sed 's/,/, /g')"
      fi
    fi
    mv "\$id" "\$id".* "$scratch/launches/done/"
  done
}
__recipe_end() {
  local pid
  for pid in \$(jobs -p); do
    wait "\$pid" || __recipe_error \$? "a command the block started in the background"
  done
  __recipe_launches
  if [ \$__recipe_failed -eq 0 ]; then
    echo "ok   \$__recipe_block"
    __recipe_ran=\$((__recipe_ran + 1))
  else
    echo "FAIL \$__recipe_block"
    __recipe_failures=\$((__recipe_failures + 1))
  fi
}
__recipe_skip() { # FILE:LINE REASON
  echo "skip \$1: \$2"
  __recipe_skipped=\$((__recipe_skipped + 1))
}
__recipe_finish() { # FILE
  trap - ERR
  echo "\$1: \$__recipe_ran blocks ran, \$__recipe_skipped skipped, \$__recipe_failures failed"
  exit \$((__recipe_failures > 0))
}
PRELUDE

# split FILE: the command blocks of FILE into $scratch/blocks/K.sh (the fence's indentation taken off), and one
# line per block on standard output: K, the line of its opening fence, the reason of its skip marker (or nothing),
# separated by tabs. A fault of the file: a message on standard error and status 2.
split() {
  awk -v blocks="$scratch/blocks" -v file="$1" '
    function fault(text, at) { print file ":" at ": " text > "/dev/stderr"; failed = 1; exit 2 }
    BEGIN { fence = 0; reason = ""; marked = 0 }
    fence {
      if ($0 ~ /^[ \t]*```[ \t]*$/) {
        fence = 0
        if (command) close(out)
        next
      }
      if (command) {
        line = $0
        if (substr(line, 1, indent) ~ /^ *$/) line = substr(line, indent + 1)
        print line > out
      }
      next
    }
    /^[ \t]*```/ {
      match($0, /^[ \t]*```/)
      indent = RLENGTH - 3
      info = substr($0, RLENGTH + 1)
      gsub(/^[ \t]+|[ \t]+$/, "", info)
      fence = 1
      start = NR
      command = (info == "sh" || info == "bash" || info == "shell")
      if (command) {
        k++
        out = blocks "/" k ".sh"
        printf "" > out
        print k "\t" NR "\t" reason
      } else if (marked) {
        fault("a recipe marker before a block that is not a command block", NR)
      }
      reason = ""
      marked = 0
      next
    }
    /^[ \t]*<!--[ \t]*recipe/ {
      if (!match($0, /<!-- recipe: skip \(.+\) -->/)) fault("a recipe marker is written <!-- recipe: skip (REASON) -->", NR)
      reason = substr($0, RSTART + 19, RLENGTH - 24)
      marked = 1
      next
    }
    marked && !/^[ \t]*$/ { fault("a recipe marker stands right before a command block", NR) }
    END {
      if (failed) exit 2
      if (fence) fault("a block that is never closed", start)
      if (marked) fault("a recipe marker stands right before a command block", NR)
    }' "$source_dir/$1"
}

# With a /dev/shm of its own where the system allows it (see above).
private_shm=()
if unshare --mount --propagation private true 2>/dev/null; then
  private_shm=(unshare --mount --propagation private sh -c
    'mount -t tmpfs -o size=64k,mode=1777,nosuid,nodev norva-recipes /dev/shm && exec "$@"' sh)
fi

failed=0
for file in "$@"; do
  rm -f "$scratch/blocks"/*.sh
  find "$scratch/launches" -maxdepth 1 -type f -delete
  if ! split "$file" >"$scratch/manifest"; then
    failed=2
    continue
  fi
  session="$scratch/session.sh"
  cat "$scratch/prelude.sh" >"$session"
  {
    while IFS=$'\t' read -r k line reason; do
      if [ -n "$reason" ]; then
        printf '__recipe_skip %q %q\n' "$file:$line" "$reason"
      else
        printf '__recipe_begin %q\n' "$file:$line"
        cat "$scratch/blocks/$k.sh"
        printf '\n__recipe_end\n'
      fi
    done <"$scratch/manifest"
    printf '__recipe_finish %q\n' "$file"
  } >>"$session"
  echo "==== $file (frame counts above $frames lowered to $frames)"
  keep=()
  for name in UBSAN_OPTIONS LSAN_OPTIONS TMPDIR LANG GST_PLUGIN_SYSTEM_PATH_1_0; do
    if [ -n "${!name:-}" ]; then keep+=("$name=${!name}"); fi
  done
  # The build's tools that play a pipeline (norva_frames) leave GLib's and GStreamer's caches at exit in a sanitizer
  # build, as gst-launch-1.0 does: not theirs to report (their own tests look for their leaks).
  asan=${ASAN_OPTIONS:-}
  [ -z "${NORVA_GST_PRELOAD:-}" ] || asan="${asan:+$asan:}detect_leaks=0"
  [ -z "$asan" ] || keep+=("ASAN_OPTIONS=$asan")
  before=$(cd "$root" && ls -A | LC_ALL=C sort)
  # In a process group of its own, which goes when the session ends: nothing a block left behind outlives it.
  (cd "$root" && exec setsid --wait "${private_shm[@]}" env -i PATH="$scratch/bin:$PATH" HOME="$scratch/home" \
    NORVA_PLATFORM=sim "${keep[@]}" bash --noprofile --norc "$session" </dev/null) &
  pid=$!
  wait $pid
  status=$?
  kill -KILL -- -$pid 2>/dev/null
  if [ $status -ne 0 ] && [ $failed -eq 0 ]; then failed=1; fi
  # What the file's recipes made outside out/, at the top of the repository's root.
  left=$(cd "$root" && comm -13 <(printf '%s\n' "$before") <(ls -A | LC_ALL=C sort) | grep -vx out)
  if [ -n "$left" ]; then
    echo "FAIL $file: the recipes leave $(grep -c . <<<"$left") entries in the repository's root, not under out/:" \
      "$(head -n 5 <<<"$left" | paste -sd, | sed 's/,/, /g')$([ "$(grep -c . <<<"$left")" -le 5 ] || echo ", ...")"
    if [ $failed -eq 0 ]; then failed=1; fi
  fi
done
exit $failed
