#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# udev_check.sh RULES...: the rules pass `udevadm verify` where udev has it, and a simulated
# add event of the adapter (udevadm test on a umockdev device, with the rules in a private
# /etc/udev/rules.d, as root) reads them without complaint and tags the node for uaccess.
# Exits 77 (skipped) when neither check can run here.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
[ $# -gt 0 ] || fail "usage: $0 RULES..."
ran=0

if udevadm verify --help >/dev/null 2>&1; then
  udevadm verify "$@" || fail "udevadm verify"
  ran=1
else
  echo "udevadm $(udevadm --version 2>/dev/null || echo '(missing)') has no verify: not verified"
fi

simulate() {
  local dir
  dir=$(mktemp -d)
  cp "$@" "$dir/"
  cat >"$dir/adapter.umockdev" <<'DEV'
P: /devices/usb1
N: bus/usb/001/001
E: SUBSYSTEM=usb
E: DEVTYPE=usb_device
E: DEVNAME=/dev/bus/usb/001/001
A: idVendor=0483\n
A: idProduct=3744\n
A: busnum=1\n
A: devnum=1\n
DEV
  # The private mounts keep the machine's rules and udev database untouched.
  unshare -m sh -c 'mount --bind "$1" /etc/udev/rules.d && mount -t tmpfs none /run &&
    umockdev-run -d "$1/adapter.umockdev" -- udevadm test --action=add /sys/devices/usb1' \
    sh "$dir" >"$dir/test.log" 2>&1 || { cat "$dir/test.log" >&2; fail "udevadm test"; }
  local rules
  for rules in "$@"; do
    local name
    name=$(basename "$rules")
    grep -q "Reading rules file: /etc/udev/rules.d/$name" "$dir/test.log" ||
      { cat "$dir/test.log" >&2; fail "udevadm test did not read $name"; }
    if grep "$name:[0-9]" "$dir/test.log" >&2; then fail "udev complained about $name"; fi
  done
  grep -qx 'TAGS=.*:uaccess:.*' "$dir/test.log" || { cat "$dir/test.log" >&2; fail "no uaccess tag"; }
  rm -rf "$dir"
}

if [ "$(id -u)" -eq 0 ] && command -v udevadm >/dev/null && command -v umockdev-run >/dev/null &&
   [ -d /etc/udev/rules.d ] && unshare -m sh -c 'mount -t tmpfs none /run' 2>/dev/null; then
  simulate "$@"
  echo "udevadm test: rules read without complaint, node tagged for uaccess"
  ran=1
else
  echo "not root, no udevadm or umockdev-run, or no private mounts: the add event was not simulated"
fi
[ "$ran" -eq 1 ] || exit 77
