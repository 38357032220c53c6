#!/usr/bin/env bash
# Writes a C example of a Markdown page to a file, as the README check
# compiles it and the test build links it. A C example is a fenced block
# marked "c"; a page with more than one names each on the line right above
# its fence: <!-- c example: NAME -->.
#
# usage: extract_c_example.sh <page.md> <out.c> [NAME | N]
#   no selector: every C block of the page (its one example)
#   NAME: the block named NAME; N: the page's N-th block (from 1)
# A selector that picks no block is an error.
set -euo pipefail
awk -v sel="${3-}" '
  /^```c$/ {
    ++n
    name = ""
    if (prev ~ /^<!-- c example: [A-Za-z0-9_]+ -->$/) {
      name = prev
      sub(/^<!-- c example: /, "", name)
      sub(/ -->$/, "", name)
    }
    inside = 1
    take = sel == "" || sel == n "" || sel == name
    found = found || take
    prev = $0
    next
  }
  /^```$/ { inside = 0 }
  inside && take { print }
  { prev = $0 }
  END { if (sel != "" && !found) { print "no C example " sel > "/dev/stderr"; exit 1 } }
' "$1" >"$2"
