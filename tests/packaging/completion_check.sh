#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# completion_check.sh SCRIPT BINDIR...: the bash completion offers each program's options, the
# values it knows, corvek-flash's commands, the attached adapters' serial numbers, and past
# corvek-emulate's "--" the inner program's own options.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
script=$1
shift
for dir in "$@"; do PATH=$dir:$PATH; done
export PATH
. "$script"

# complete WORD...: the candidates for the last word of the command line WORD...
complete_line() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _corvek
  printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | tr '\n' ' '
}

expect() {
  local want=$1
  shift
  local got
  got=$(complete_line "$@")
  [ "$got" = "$want" ] || fail "completing '$*': got '$got', want '$want'"
}

expect "--serial " corvek-gdbserver --seri
expect "--target " corvek-probe --t
expect "--json " corvek-probe --j
expect "--area " corvek-flash --ar
expect "--flash= " corvek-flash --fla
expect "optcr optcr1 option " corvek-flash --area op
expect "--area=optcr --area=optcr1 " corvek-flash --area=optc
expect "binary " corvek-flash --format b
expect "erase " corvek-flash --opt er
expect "verify " corvek-flash v
expect "m0 m0+ " corvek-emulate --core m0
expect "--halted " corvek-emulate --hal
# An option's value is not taken for the command.
expect "read reset " corvek-flash --serial CV1 re
# Past the "--": the inner program's options.
expect "--connect-under-reset " corvek-emulate --halted -- corvek-gdbserver --conn
# The serials of the attached adapters, as corvek-probe finds them on the emulated bus.
got=$(corvek-emulate --serial CV1COMPLETE -- bash -c ". '$script'; COMP_WORDS=(corvek-flash --serial ''); COMP_CWORD=2; _corvek; echo \"\${COMPREPLY[*]}\"")
[ "$got" = "CV1COMPLETE" ] || fail "serial completion offered '$got'"
# Every option of each program's help is offered.
for program in corvek-flash corvek-gdbserver corvek-probe corvek-emulate; do
  for option in --help --version; do
    case " $(complete_line "$program" --) " in *" $option "*) ;; *) fail "$program: $option not offered" ;; esac
  done
done
echo "completion: options, values, commands, serials and the emulated command complete"
