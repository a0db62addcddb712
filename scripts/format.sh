#!/usr/bin/env bash
# clang-format over every tracked C and C++ file (.clang-format at the top).
#   scripts/format.sh           formats them in place
#   scripts/format.sh --check   changes nothing; fails, naming each file that
#                               clang-format would change
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null 2>&1 || scripts/install-deps.sh format
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.c' '*.cc' '*.hpp')
[ ${#files[@]} -gt 0 ] || exit 0
if [ "${1:-}" = --check ]; then
  bad=()
  for f in "${files[@]}"; do
    if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then bad+=("$f"); fi
  done
  if [ ${#bad[@]} -gt 0 ]; then
    echo "format: clang-format would change these files (run ./dev format):" >&2
    printf '  %s\n' "${bad[@]}" >&2
    exit 1
  fi
  echo "format: ${#files[@]} files formatted as clang-format writes them"
else
  clang-format -i "${files[@]}"
fi
