# SPDX-License-Identifier: MIT
# Helpers of the packaging checks.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# expected_list FILE: the list without comments and blank lines.
expected_list() {
  grep -v -e "^#" -e "^[[:space:]]*$" "$1" | LC_ALL=C sort
}

# compare_lists WHAT EXPECTED-FILE ACTUAL-FILE: fails with a diff when they differ.
compare_lists() {
  if ! diff -u --label "expected ($2)" --label "$1" <(expected_list "$2") "$3" >&2; then
    fail "$1 differs from $2 (lines with - are missing, with + are unexpected)"
  fi
}

# run_session BINDIR: corvek-emulate runs corvek-access-test, both from BINDIR; the session
# must end with the success line.
run_session() {
  local log status=0
  log=$(mktemp)
  "$1/corvek-emulate" -- "$1/corvek-access-test" 2>"$log" >/dev/null || status=$?
  [ "$status" -eq 0 ] || { cat "$log" >&2; fail "$1/corvek-access-test exited with $status"; }
  grep -q "INFO sg.cpp: Successfully opened a corvek v1 debugger" "$log" ||
    { cat "$log" >&2; fail "no success line from $1/corvek-access-test"; }
  grep -q "cpu id base register: SCB_CPUID = got 0x411fc231" "$log" ||
    { cat "$log" >&2; fail "no CPUID line from $1/corvek-access-test"; }
  rm -f "$log"
}

# readme_install_table README: the files that the README's install table names, one path
# below the prefix a line (sorted). The table sits between the lines
# "<!-- install table -->" and "<!-- end of install table -->"; each row is
# | `DIR/` | `FILE`, `FILE`, ... | what they are |
readme_install_table() {
  sed -n '/^<!-- install table -->$/,/^<!-- end of install table -->$/p' "$1" |
    awk -F'|' '/^\| `/ {
      dir = $2; gsub(/[ `]/, "", dir)
      files = $3
      while (match(files, /`[^`]+`/)) {
        print dir substr(files, RSTART + 1, RLENGTH - 2)
        files = substr(files, RSTART + RLENGTH)
      }
    }' | LC_ALL=C sort
}
