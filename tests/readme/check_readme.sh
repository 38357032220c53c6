#!/usr/bin/env bash
# Keeps README.md and the pages of docs/ true to the tree: every path a page
# puts in backticks exists, every C API name it puts in backticks is declared
# by the public header, every ZUN_ name is a build option or a compile
# property, and each of its C examples compiles on its own against the header
# as a C99 host would compile it. README.md must have a C example; a page of
# docs/ may have one or more.
#
# usage: check_readme.sh <source root> <C compiler>
set -uo pipefail

root=$1
cc=$2
header=$root/include/BremAdaptor.h
faults=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fault() {
  echo "$page_name: $*"
  faults=$((faults + 1))
}

check_page() {
  local readme=$1
  page_name=${readme#"$root"/}

  # Inline code spans, one per line (fenced blocks have none on their own lines).
  spans=$(grep -o '`[^`]*`' "$readme" | sed 's/^`//; s/`$//' | sort -u)

  while IFS= read -r span; do
    [ -n "$span" ] || continue
    case $span in
      # Placeholders, wildcards and commands name no single file.
      *'<'* | *'*'* | *' '*) continue ;;
    esac
    # Paths: anything with a slash and a letter, or a file name with a source
    # or text extension; build folders exist only after a build.
    if [[ $span == */* && $span =~ [A-Za-z] ]] || [[ $span =~ \.(h|c|cpp|txt|sh|md)$ ]]; then
      case $span in
        build*) ;;
        # A lone folder name ("padding/") names a family folder somewhere below.
        */*/* | [!/]*/[!/]*) [ -e "$root/$span" ] || fault "no such path: $span" ;;
        *) [ -e "$root/$span" ] || [ -n "$(find "$root" -path "$root/build*" -prune -o -type d \
          -name "${span%/}" -print -quit)" ] || fault "no such path: $span" ;;
      esac
      continue
    fi
    if [[ $span =~ ^(BremAdaptor_|BREM_ADAPTOR_)[A-Za-z0-9_]+$ ]]; then
      grep -qw -- "$span" "$header" || fault "not in include/BremAdaptor.h: $span"
      continue
    fi
    if [[ $span =~ ^(-D)?(ZUN_[A-Z0-9_]+) ]]; then
      name=${BASH_REMATCH[2]}
      grep -qw -- "$name" "$root/CMakeLists.txt" "$root/tests/CMakeLists.txt" \
        "$root/compiler_interface/zun_nn_compiler_property.h" || fault "no such option or property: $name"
    fi
  done <<<"$spans"

  # Wildcard names: some declared name must match.
  while IFS= read -r prefix; do
    [ -n "$prefix" ] || continue
    grep -q -- "$prefix" "$header" || fault "nothing in include/BremAdaptor.h matches: ${prefix}*"
  done < <(grep -o '`\(BremAdaptor_\|BREM_ADAPTOR_\)[A-Za-z0-9_]*\*`' "$readme" | sed 's/^`//; s/\*`$//' | sort -u)

  # The C examples: every fenced block marked "c", each compiled on its own.
  local count k
  count=$(grep -c '^```c$' "$readme" || true)
  if [ "$count" -eq 0 ]; then
    [ "$page_name" != README.md ] || fault "no C example"
  fi
  for ((k = 1; k <= count; k++)); do
    if ! "$root/tests/readme/extract_c_example.sh" "$readme" "$work/example.c" "$k"; then
      fault "C example $k cannot be taken out"
    elif ! "$cc" -std=c99 -pedantic -Wall -Wextra -Werror -I "$root/include" -c "$work/example.c" \
      -o "$work/example.o"; then
      fault "C example $k does not compile"
    fi
  done
}

check_page "$root/README.md"
for page in "$root"/docs/*.md; do
  [ -e "$page" ] && check_page "$page"
done

if [ "$faults" -ne 0 ]; then
  echo "$faults fault(s) in README.md and docs/"
  exit 1
fi
echo "README.md and docs/: paths, names and the C examples check out"
