#!/usr/bin/env bash
# Checks that C and C++ files follow .clang-format: runs clang-format-14 in dry-run mode
# with warnings as errors and fails when any file would change. Without arguments it
# checks every C and C++ file of the tree; with arguments, only those files.
# KV8_CLANG_FORMAT names another clang-format binary.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
format="${KV8_CLANG_FORMAT:-clang-format-14}"
if ! command -v "$format" >/dev/null; then
  echo "check-format: $format not found (apt-get install clang-format-14)" >&2
  exit 2
fi

files=()
if [ $# -gt 0 ]; then
  files=("$@")
elif git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  while IFS= read -r -d '' f; do
    files+=("$f")
  done < <(git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
else
  while IFS= read -r -d '' f; do
    files+=("${f#./}")
  done < <(find . \( -path ./build\* -o -path ./.git \) -prune -o -type f \
             \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) \
             -print0)
fi

failed=0
# Batches keep the command lines short; each file that would change is reported.
for ((i = 0; i < ${#files[@]}; i += 64)); do
  if ! "$format" --style=file --dry-run -Werror "${files[@]:i:64}"; then
    failed=1
  fi
done
if [ "$failed" != 0 ]; then
  echo "check-format: files above do not follow .clang-format" \
       "(clang-format-14 -i <file> formats one)" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files follow .clang-format"
