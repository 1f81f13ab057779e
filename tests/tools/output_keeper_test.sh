#!/usr/bin/env bash
# The main job's output keeper (scripts/output_keeper.sh) beside a job that stops at once: the job removes what the
# keeper made as soon as it has the keeper's answer, before the keeper runs again (a busy machine); the keeper then
# says nothing and leaves nothing. A stand-in `dirname` asked for the unfinished output's folder waits until the job
# has removed everything, so that whatever the keeper does with that folder after its answer comes after the removal.
# Usage: output_keeper_test.sh <scripts folder>
set -uo pipefail
scripts=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin" "$scratch/out"
real_dirname=$(command -v dirname)
cat >"$scratch/bin/dirname" <<EOS
#!/bin/sh
i=0
case "\$*" in
*.out.part-*) while [ ! -e "$scratch/go" ] && [ \$i -lt 600 ]; do sleep 0.1; i=\$((i + 1)); done ;;
esac
exec "$real_dirname" "\$@"
EOS
chmod +x "$scratch/bin/dirname"
mkfifo "$scratch/answer"
failures=0

PATH="$scratch/bin:$PATH" bash "$scripts/output_keeper.sh" "$BASHPID" "$scratch/out/deep/er" out "$scratch/out/deep" \
  "$scratch/out/deep/er" >"$scratch/answer" 2>"$scratch/keeper.err" &
keeper=$!
reply=""
read -r -d '' -t 120 reply <"$scratch/answer"
case $reply in
"made "*)
  # The job's own stop: it removes the unfinished output and the folders made on the way.
  rm -rf -- "${reply#made }"
  rmdir -- "$scratch/out/deep/er" "$scratch/out/deep"
  ;;
*) echo "FAIL the keeper answered \"$reply\"" && failures=$((failures + 1)) ;;
esac
touch "$scratch/go"
kill -URG "$keeper" # the job has gone
wait "$keeper"
if [ -s "$scratch/keeper.err" ]; then
  echo "FAIL the keeper wrote after the job removed its output: $(cat "$scratch/keeper.err")"
  failures=$((failures + 1))
else
  echo "ok   job stopped as soon as it has the answer"
fi
if [ -n "$(ls -A "$scratch/out")" ]; then
  echo "FAIL left behind: $(ls -A "$scratch/out")"
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] || exit 1
