# SPDX-License-Identifier: MIT
# bash completion of the corvek programs: their options (read from each program's own --help,
# so that they stay in step with it), the option values they know, corvek-flash's commands,
# the serial numbers of the attached adapters (from corvek-probe), and after corvek-emulate's
# "--" the command it runs. Installed once per program name, where bash-completion looks for
# a command's completion.

# The long options that a program's --help lists at the start of a line.
_corvek_options() {
  "$1" --help 2>/dev/null | grep -E '^ +(-[A-Za-z], )?--[a-z]' |
    grep -oE -- '--[a-z0-9][a-z0-9+-]*=?' | sort -u
}

# The USB serial numbers of the attached adapters.
_corvek_serials() {
  command -v corvek-probe >/dev/null 2>&1 || return 0
  corvek-probe --json 2>/dev/null | grep -oE '"serial": "[^"\\]*"' | sed 's/^"serial": "//; s/"$//'
}

_corvek_values() {
  local program=$1 option=$2
  case "$option" in
    --serial | -s) _corvek_serials ;;
    --area) echo "main system option optcr optcr1" ;;
    --format) echo "binary ihex" ;;
    --core) [[ $program == corvek-emulate ]] && echo "m0 m0+ m3 m4 m7 m33" ;;
    --mode) [[ $program == corvek-emulate ]] && echo "dfu mass debug" ;;
    --flash-timing) echo "real instant" ;;
    *) return 1 ;;
  esac
}

# Options that take the next word as their value: a word of the --help line after the option.
_corvek_takes_value() {
  local program=$1 option=$2
  "$program" --help 2>/dev/null | grep -qE -- "^ +(-[A-Za-z], )?$option [A-Z]"
}

_corvek() {
  local words=("${COMP_WORDS[@]}") cword=$COMP_CWORD
  local program=${words[0]##*/}
  local i
  # corvek-emulate OPTIONS -- COMMAND ARGS: past the "--" the command completes as itself.
  if [[ $program == corvek-emulate ]]; then
    for ((i = 1; i < cword; i++)); do
      if [[ ${words[i]} == -- ]]; then
        if ((cword == i + 1)); then
          mapfile -t COMPREPLY < <(compgen -c -- "${words[cword]}")
          return 0
        fi
        COMP_WORDS=("${words[@]:i+1}")
        COMP_CWORD=$((cword - i - 1))
        local inner=${COMP_WORDS[0]##*/}
        if [[ $inner == corvek-* ]]; then
          _corvek
        else
          mapfile -t COMPREPLY < <(compgen -f -- "${words[cword]}")
        fi
        COMP_WORDS=("${words[@]}")
        COMP_CWORD=$cword
        return 0
      fi
    done
  fi

  local cur=${words[cword]} prev=${words[cword - 1]}
  local list
  if [[ $cur == --*=* ]]; then
    list=$(_corvek_values "$program" "${cur%%=*}") || list=""
    mapfile -t COMPREPLY < <(compgen -P "${cur%%=*}=" -W "$list" -- "${cur#*=}")
    return 0
  fi
  if ((cword > 1)) && [[ $prev == -* ]] && list=$(_corvek_values "$program" "$prev"); then
    mapfile -t COMPREPLY < <(compgen -W "$list" -- "$cur")
    return 0
  fi
  if ((cword > 1)) && [[ $prev == -* ]] && _corvek_takes_value "${words[0]}" "$prev"; then
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    return 0
  fi
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_corvek_options "${words[0]}") -h" -- "$cur")
    # An option written --name=VALUE takes its value without a space.
    if ((${#COMPREPLY[@]} == 1)) && [[ ${COMPREPLY[0]} == *= ]]; then
      compopt -o nospace 2>/dev/null || true
    fi
    return 0
  fi
  if [[ $program == corvek-flash ]]; then
    # The first word that is no option (nor an option's value) is the command.
    local command=""
    for ((i = 1; i < cword; i++)); do
      case "${words[i]}" in
        write | read | erase | reset | verify) command=${words[i]}; break ;;
      esac
    done
    if [[ -z $command ]]; then
      mapfile -t COMPREPLY < <(compgen -W "write read erase reset verify" -- "$cur")
      return 0
    fi
  fi
  mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}

complete -o filenames -F _corvek corvek-flash corvek-gdbserver corvek-probe corvek-emulate
