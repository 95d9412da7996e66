#!/usr/bin/env bash
# Instructions and system calls a message of `gatemoor --screen` over the corpus: the
# program runs once on one message and once on all of them (each in a fresh home), and
# the difference is divided by the number of messages more, so that start-up and the
# risk database are left out. Instruction counts under callgrind, system calls under
# strace -c -f; neither depends on the machine's load.
#
#   bench/screen_counts.sh GATEMOOR [CORPUS_DIR] [strace|callgrind|both]
set -euo pipefail
gatemoor=$(realpath "$1")
corpus=$(realpath "${2:-$(dirname "$0")/../../shared/corpus}")
what=${3:-both}
work=$(mktemp -d "${TMPDIR:-/tmp}/screen-counts-XXXXXX")
trap 'rm -rf "$work"' EXIT
# Every message under a name of its own (--out would skip files of the same name).
mkdir "$work/flat"
(cd "$corpus" && find . -type f -name '*.eml' | sort) | while read -r file; do
  name=${file#./}
  cp "$corpus/$file" "$work/flat/${name//\//_}"
done
all=$(ls "$work/flat" | wc -l)

# run N TOOL...: the tool's command around gatemoor --screen of the first N messages.
run() {
  local n=$1; shift
  local home="$work/home.$n"
  rm -rf "$home"; mkdir -p "$home/out" "$home/config"
  mapfile -t files < <(ls -d "$work"/flat/* | head -n "$n")
  env HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
      GATEMOOR_HOME="$home/program" "$@" "$gatemoor" --screen --out "$home/out" -- "${files[@]}" \
      > /dev/null 2>&1 || true
}

if [ "$what" = strace ] || [ "$what" = both ]; then
  run 1 strace -c -f -o "$work/strace.1"
  run "$all" strace -c -f -o "$work/strace.all"
  one=$(awk '/ total$/ {print $4}' "$work/strace.1")
  many=$(awk '/ total$/ {print $4}' "$work/strace.all")
  echo "system calls: $(awk -v m="$many" -v o="$one" -v n="$all" 'BEGIN {printf "%.1f", (m - o) / (n - 1)}') a message ($all messages)"
  echo "the most frequent, over all $all messages:"
  sed -n '3,14p' "$work/strace.all"
fi
if [ "$what" = callgrind ] || [ "$what" = both ]; then
  run 1 valgrind --tool=callgrind --callgrind-out-file="$work/cg.1"
  run "$all" valgrind --tool=callgrind --callgrind-out-file="$work/cg.all"
  one=$(awk '/^summary:/ {print $2}' "$work/cg.1")
  many=$(awk '/^summary:/ {print $2}' "$work/cg.all")
  echo "instructions: $(( (many - one) / (all - 1) )) a message ($all messages)"
fi
