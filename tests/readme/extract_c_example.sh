#!/usr/bin/env bash
# Writes the one fenced block marked "c" of a Markdown page to a file: the
# page's C example, as the README check compiles it and the test build links it.
#
# usage: extract_c_example.sh <page.md> <out.c>
set -euo pipefail
awk '/^```c$/ { inside = 1; next } /^```$/ { inside = 0 } inside' "$1" >"$2"
