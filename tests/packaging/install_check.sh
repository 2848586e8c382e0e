#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# install_check.sh BUILD STAGE LIST README: `cmake --install BUILD` with DESTDIR=STAGE and the
# prefix /usr/local puts exactly the files of LIST below the prefix and nothing elsewhere, and
# the README's install table names exactly those files; the installed programs then run a
# session against the emulated adapter and answer --version.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build=$1 stage=$2 list=$3 readme=$4
prefix=/usr/local

rm -rf "$stage"
DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >/dev/null
outside=$(cd "$stage" && find . -mindepth 1 \( -type f -o -type l \) ! -path ".$prefix/*")
[ -z "$outside" ] || fail "installed outside the prefix: $outside"
(cd "$stage$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort) >"$stage.list"
compare_lists "the installed files" "$list" "$stage.list"
readme_install_table "$readme" >"$stage.readme"
[ -s "$stage.readme" ] || fail "$readme has no install table"
if ! diff -u --label "the README's install table" --label "installed" "$stage.readme" "$stage.list" >&2; then
  fail "the README's install table differs from the installed files (- only in the README, + only installed)"
fi

run_session "$stage$prefix/bin"
version=$("$stage$prefix/bin/corvek-emulate" --version)
case $version in "corvek-emulate "[0-9]*) ;; *) fail "corvek-emulate --version said: $version" ;; esac
echo "installed: $(wc -l <"$stage.list") files, session and --version fine"
