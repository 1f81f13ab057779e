#!/usr/bin/env bash
# The shared libraries a program loads with the plug-in hold no object of static storage duration whose destructor
# runs at exit: streaming threads and the simulated device's workers may still run while exit() destroys static
# objects, so everything they can reach is made once and never destroyed. Such an object shows in the machine code
# as a call to __cxa_atexit, made where the object is built; each call is listed with the function that makes it
# and the symbols the instructions just before it name (the object and its destructor).
#   static_destructors_test.sh LIBRARY...
set -euo pipefail

if ! command -v objdump >/dev/null; then
  echo "SKIP: objdump (binutils) is not installed"
  exit 77
fi

found=0
for library in "$@"; do
  calls=$(objdump -d -C --no-show-raw-insn "$library" | awk '
    /^[0-9a-f]+ <.*>:$/ { fn = substr($0, index($0, "<")); n = 0; next }
    /<__cxa_atexit[@>]/ && fn != "<atexit>:" && fn !~ /@plt>:$/ {
      names = ""
      for (i = 1; i <= n; i++) names = names " " seen[i]
      print "  " fn names
      n = 0
      next
    }
    /# [0-9a-f]+ <[^>]*>$/ && !/__dso_handle/ {
      s = substr($0, index($0, "# ")); s = substr(s, index(s, "<"))
      if (n == 3) { seen[1] = seen[2]; seen[2] = seen[3]; n = 2 }
      seen[++n] = s
    }')
  if [ -n "$calls" ]; then
    echo "$(basename "$library"): static objects destroyed at exit:"
    echo "$calls"
    found=1
  fi
done
exit $found
