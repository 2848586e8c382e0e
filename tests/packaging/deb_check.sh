#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# deb_check.sh BUILD OUT LISTDIR: `cpack -G DEB` in BUILD makes the packages corvek and
# corvek-emulate in OUT; each holds the files of LISTDIR/deb-PACKAGE.txt, depends on the
# shared libraries that its programs link (dpkg-shlibdeps), passes lintian where it is
# installed, and the programs unpacked from them run a session.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build=$1 out=$2 lists=$3

rm -rf "$out"
mkdir -p "$out"
(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log" >&2; fail "cpack -G DEB"; }

# deb_of PACKAGE: the one package file of that name.
deb_of() {
  local found=("$out/$1"_*.deb)
  [ ${#found[@]} -eq 1 ] && [ -f "${found[0]}" ] || fail "no single package file for $1 in $out"
  echo "${found[0]}"
}

# needs PACKAGE DEPENDENCY...: each dependency is named in the package's Depends field.
needs() {
  local depends d
  depends=$(dpkg-deb -f "$(deb_of "$1")" Depends)
  shift
  for d in "$@"; do
    grep -qE "(^|, )$d( |,|$)" <<<"$depends" || fail "Depends lacks $d: $depends"
  done
}

for package in corvek corvek-emulate; do
  deb=$(deb_of "$package")
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' | LC_ALL=C sort >"$out/$package.list"
  compare_lists "the files of $deb" "$lists/deb-$package.txt" "$out/$package.list"
  dpkg-deb -x "$deb" "$out/root"
done
needs corvek libc6 libstdc\\+\\+6 libusb-1.0-0
needs corvek-emulate libc6 libstdc\\+\\+6 libglib2.0-0 libumockdev0 umockdev

if command -v lintian >/dev/null; then
  lintian --fail-on error,warning "$out"/*.deb || fail "lintian found problems"
else
  echo "lintian is not installed: the packages were not linted"
fi

run_session "$out/root/usr/bin"
echo "packages: $(cd "$out" && echo *.deb), files, dependencies and session fine"
