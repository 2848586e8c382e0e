#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# run_check.sh SOURCE: ./run's own words: --help on stdout with status 0, an unknown word
# named with status 2, and (as root, run as another user on a copy that misses a package)
# the one line that says what to install when there is neither root nor sudo.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

status=0
"$src/run" --help >"$tmp/out" 2>"$tmp/err" || status=$?
[ "$status" -eq 0 ] || fail "./run --help exited with $status"
[ ! -s "$tmp/err" ] || fail "./run --help wrote to stderr: $(cat "$tmp/err")"
for word in demo test build; do
  grep -qE "^  $word( |$)" "$tmp/out" || fail "./run --help does not list $word"
done

status=0
"$src/run" no-such-word >"$tmp/out" 2>"$tmp/err" || status=$?
[ "$status" -eq 2 ] || fail "./run no-such-word exited with $status"
grep -q "no-such-word" "$tmp/err" || fail "./run no-such-word does not name the word: $(cat "$tmp/err")"

if [ "$(id -u)" -ne 0 ] || ! command -v setpriv >/dev/null || PATH=/usr/bin:/bin command -v sudo >/dev/null; then
  echo "not root, or sudo installed: the path without root and sudo was not tried"
  exit 0
fi
# A copy whose package list holds one package that is surely missing, run by nobody with a
# PATH that has no sudo.
mkdir "$tmp/tree"
sed 's/^PACKAGES=(/PACKAGES=(corvek-no-such-package /' "$src/run" >"$tmp/tree/run"
chmod -R a+rX "$tmp"
chmod a+x "$tmp/tree/run"
status=0
env -i PATH=/usr/bin:/bin setpriv --reuid=nobody --regid=nogroup --clear-groups \
  "$tmp/tree/run" build >"$tmp/out" 2>"$tmp/err" || status=$?
[ "$status" -eq 1 ] || fail "without root and sudo ./run exited with $status: $(cat "$tmp/err")"
[ "$(wc -l <"$tmp/err")" -eq 1 ] || fail "without root and sudo ./run said more than one line: $(cat "$tmp/err")"
grep -q "apt-get install --no-install-recommends corvek-no-such-package" "$tmp/err" ||
  fail "without root and sudo ./run did not say what to install: $(cat "$tmp/err")"
echo "./run: --help, unknown word and the line without root and sudo fine"
