#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# spdx_check.sh SOURCE: every tracked source file (C++, C, CMake, shell, Python, assembly,
# executable scripts with a #! line) starts with the SPDX licence line, after the #! line where there is
# one. Names each file without it. Exits 77 (skipped) outside a git checkout.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
cd "$1"
git rev-parse --is-inside-work-tree >/dev/null 2>&1 || { echo "not a git checkout: not checked"; exit 77; }

is_source() {
  case $1 in
    *.cpp | *.cc | *.h | *.hpp | *.c | *.cmake | */CMakeLists.txt | CMakeLists.txt | *.sh | *.py | \
      *.s | *.S | *.ld) return 0 ;;
    *.*) return 1 ;;
  esac
  [ -x "$1" ] && head -c 2 "$1" | grep -q '^#!'
}

missing=()
checked=0
while IFS= read -r -d '' file; do
  [ -f "$file" ] && is_source "$file" || continue
  checked=$((checked + 1))
  top=$(head -n 2 "$file")
  first=${top%%$'\n'*}
  [[ $first == '#!'* ]] && top=${top#*$'\n'} || top=$first
  [[ $top =~ ^(//|#|@|/\*|\;)\ SPDX-License-Identifier:\ MIT ]] || missing+=("$file")
done < <(git ls-files -z)

if [ ${#missing[@]} -gt 0 ]; then
  printf 'no SPDX line at the top: %s\n' "${missing[@]}" >&2
  fail "${#missing[@]} of $checked source files have no SPDX line"
fi
echo "SPDX line in all $checked source files"
