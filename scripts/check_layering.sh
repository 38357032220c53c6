#!/usr/bin/env bash
# Holds the library's folders to one layer order: a file may include headers
# of its own layer and of the layers below it, never of a layer above. Each
# include that breaks the order is reported as
#
#   <file>:<line>: <folder> includes "<header>" of <folder>, a layer above it
#
# and an include of a folder that is in no layer (or of a header named without
# its folder) as "... which is in no layer". Plain bash, grep and awk.
#
# usage: check_layering.sh [source root]          checks the tree (default: this one)
#        check_layering.sh --test [source root]   checks the tree, then a copy of it
#                                                 with planted includes that break
#                                                 the order, which must fail by name
set -uo pipefail

# The layers, lowest first; the folders of one entry form one layer. A folder
# belongs to the deepest listed folder that holds it (ir/nodes to ir,
# compiler/stages to compiler).
layers=(
  # The graph IR with its operator nodes, and the reference kernels: the
  # factory makes every node, nodes compute through the kernels, and the
  # kernels work on the IR's tensors, so they stand together.
  "ir tensor_math"
  # What the compiler hands every layer: the compiler as callers and stages
  # see it, the option names, the stage base, the binary-information record.
  "compiler_interface"
  # Lowering targets, accelerator records, capability tables, offload checks,
  # hardware limits and the GEMM tiling calculators.
  "lowering"
  "transforms/generic"
  "transforms/accelerator"
  "memory"
  "weight_format"
  "codegen"
  # The compiler object, its pipelines and its stages, which run everything
  # below.
  "compiler"
  # The public C header, which only the host API reads.
  "include"
  "brem_engine"
)

# Headers any layer may include. A node owns its target annotation: the node
# base holds and clones it and the factory gives every node the accelerator's
# default one, so the annotation is part of a node for whoever reads it.
anywhere=(
  lowering/zun_nn_target_info.h
  lowering/zun_nn_target_info_ixo.h
)

# Prints the faults of the tree at $1; status 1 when there is one.
check() {
  local root=$1 folders
  # The layers' folders and the library's subsystem folders: a subsystem
  # folder that no layer holds shows up as files in no layer.
  folders=$( (printf '%s\n' ${layers[@]}
    awk '/^set\(ZUN_SUBSYSTEMS/ { on = 1; sub(/^set\(ZUN_SUBSYSTEMS/, "") }
         on { done = sub(/\).*/, ""); print; if (done) exit }' "$root/CMakeLists.txt" | tr -s ' \t' '\n') |
    grep -v '^$' | sort -u)
  # Every quoted include of those folders' sources, as <file>:<line>:<text>
  # (a batch of files without includes is no failure).
  (cd "$root" && for folder in $folders; do
     if [ -d "$folder" ]; then
       find "$folder" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.c' \)
     fi
   done | sort -u | xargs -r grep -nH -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' || true) |
    LAYERS=$(printf '%s\n' "${layers[@]}") ANYWHERE="${anywhere[*]}" awk '
      BEGIN {
        n = split(ENVIRON["LAYERS"], rows, "\n")
        for (i = 1; i <= n; i++) {
          m = split(rows[i], names, " ")
          for (j = 1; j <= m; j++) rank[names[j]] = i
        }
        m = split(ENVIRON["ANYWHERE"], names, " ")
        for (j = 1; j <= m; j++) free[names[j]] = 1
      }
      # The deepest listed folder holding the path; empty for none.
      function layer(path) {
        while (sub(/\/[^\/]*$/, "", path)) {
          if (path in rank) return path
        }
        return ""
      }
      {
        colon = index($0, ":"); file = substr($0, 1, colon - 1); rest = substr($0, colon + 1)
        colon = index(rest, ":"); line = substr(rest, 1, colon - 1)
        match(rest, /"[^"]*"/); header = substr(rest, RSTART + 1, RLENGTH - 2)
        from = layer(file)
        if (from == "") {
          if (!(file in told)) print file ": this file is in no layer"
          told[file] = 1; bad = 1
          next
        }
        to = layer(header)
        if (to == "") {
          print file ":" line ": " from " includes \"" header "\", which is in no layer"; bad = 1
        } else if (rank[to] > rank[from] && !(header in free)) {
          print file ":" line ": " from " includes \"" header "\" of " to ", a layer above it"; bad = 1
        }
      }
      END { exit bad }'
}

# Plants two includes that break the order into a copy of the tree at $1 and
# expects the check to name exactly those.
planted() {
  local root=$1 status
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cp "$root/CMakeLists.txt" "$work/"
  for top in $(printf '%s\n' ${layers[@]} | sed 's#/.*##' | sort -u); do
    [ -d "$root/$top" ] && cp -R "$root/$top" "$work/"
  done
  cat >"$work/memory/zun_planted_layering_fault.cpp" <<'EOF'
#include "memory/zun_nn_compiler_mem_ixo.h"

#include "codegen/zun_nn_compiler_training_ixo.h"
#include "zun_nn_mem_tensor.h"
EOF
  local expected='memory/zun_planted_layering_fault.cpp:3: memory includes "codegen/zun_nn_compiler_training_ixo.h" of codegen, a layer above it
memory/zun_planted_layering_fault.cpp:4: memory includes "zun_nn_mem_tensor.h", which is in no layer'
  local got
  got=$(check "$work")
  status=$?
  if [ "$status" -ne 1 ] || [ "$got" != "$expected" ]; then
    echo "the planted includes were not reported as expected (status $status); got:"
    echo "$got"
    echo "expected:"
    echo "$expected"
    return 1
  fi
}

test_mode=0
if [ "${1:-}" = "--test" ]; then
  test_mode=1
  shift
fi
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
if [ ! -f "$root/CMakeLists.txt" ]; then
  echo "usage: check_layering.sh [--test] [source root]: no CMakeLists.txt in $root"
  exit 2
fi

check "$root" || { echo "includes break the layer order (see scripts/check_layering.sh)"; exit 1; }
if [ "$test_mode" -eq 1 ]; then
  planted "$root" || exit 1
fi
