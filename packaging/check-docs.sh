#!/usr/bin/env bash
# The manual pages, the help pages and the bash completion of an unpacked
# package against the programs' own --help: every command and option that a
# program takes is described, and the completion offers what krt takes.
# Usage: packaging/check-docs.sh ROOT
set -euo pipefail
root=${1:?usage: check-docs.sh ROOT (an unpacked package)}
krt=$root/usr/bin/krt
man1=$root/usr/share/man/man1
sandbox=$(mktemp -d)
trap 'rm -rf "$sandbox"' EXIT
failures=0
fail() {
  echo "check-docs: $*" >&2
  failures=$((failures + 1))
}

# The long options a help text names, one a line.
long_options() { grep -oE '(^|[ ,])--[a-z][a-z0-9-]*' | sed 's/^[ ,]//' | sort -u; }
# A manual page's source with its escaped hyphens made plain.
page() { zcat "$man1/$1.1.gz" | sed 's/\\-/-/g'; }

commands=$("$krt" --help | awk '/^Subcommands:/ { on = 1; next } /^$/ { on = 0 } on && /^  [a-z]/ { print $1 }')
[ -n "$commands" ] || fail "krt --help lists no commands"

# Manual pages: each command of krt is a tagged paragraph, and each option of
# each program stands in its page.
krt_page=$(page krt)
for command in $commands; do
  awk -v c="$command" 'previous == ".TP" && ($0 ~ "^\\.BI? " c "( |$)" || index($0, "\\fB" c "\\fR") == 1) { found = 1 }
                       { previous = $0 } END { exit !found }' <<<"$krt_page" ||
    fail "krt.1 does not describe the command $command"
done
for option in $({ "$krt" --help; for command in $commands; do "$krt" "$command" --help; done; } | long_options); do
  grep -qF -- "$option" <<<"$krt_page" || fail "krt.1 does not describe $option"
done
sim_page=$(page krt-sim)
for option in $("$root/usr/bin/krt-sim" --help | long_options); do
  grep -qF -- "$option" <<<"$sim_page" || fail "krt-sim.1 does not describe $option"
done
# The window program's own options, once it answers --help without a display.
# Should it start its window instead, its stored port 1 leads nowhere: a
# dangling entry is reported missing, where no entry would mean /dev/ttyS0.
mkdir -p "$sandbox/probe/ports"
ln -s "$sandbox/probe/absent" "$sandbox/probe/ports/COM1"
if tool_help=$(env -C "$sandbox/probe" -u DISPLAY -u WAYLAND_DISPLAY HOME="$sandbox/probe" \
                 KRT_PORTS_DIR="$sandbox/probe/ports" QT_QPA_PLATFORM=offscreen \
                 timeout 5 "$root/usr/bin/krt-service-tool" --help 2>/dev/null) && [ -n "$tool_help" ]; then
  tool_page=$(page krt-service-tool)
  for option in $(long_options <<<"$tool_help"); do
    grep -qF -- "$option" <<<"$tool_page" || fail "krt-service-tool.1 does not describe $option"
  done
fi

# Help pages: the command-line section names every command.
for help in "$root"/usr/share/krt-zara/{EN_help/EN,DE_help/DE}_KRT-Voda_ServiceTool.html; do
  for command in $commands; do
    grep -qF "<code>krt $command" "$help" || fail "${help##*/} does not describe krt $command"
  done
done

# Bash completion, as bash runs it for the words typed so far.
completion=$root/usr/share/bash-completion/completions/krt
offers() { # the words typed (the last one being completed), one result a line
  bash -c 'source "$1"; shift; program=$1; shift
           COMP_WORDS=(krt "$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=()
           _krt "$program" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
           printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" "$krt" "$@" | sort
}
expect() { # "words typed" "the offers, exactly"
  local typed=$1 wanted got
  wanted=$(tr ' ' '\n' <<<"$2" | sed '/^$/d' | sort)
  read -ra words <<<"$typed"
  [[ $typed == *" " || -z $typed ]] && words+=("")
  got=$(offers "${words[@]}")
  [ "$got" = "$wanted" ] || fail "completion of 'krt $typed': got [$(echo $got)], wanted [$(echo $wanted)]"
}
mkdir -p "$sandbox/ports" "$sandbox/work/folder"
ln -s /dev/null "$sandbox/ports/COM3"
ln -s /dev/ttyUSB7 "$sandbox/ports/COM12" # dangling: still a number the folder gives
touch "$sandbox/ports/README" "$sandbox/work/"{saved.krt,notes.txt,app12.hex,app12.acy}

bash -c 'source "$1"; complete -p krt' _ "$completion" | grep -q -- '-F _krt' || fail "the completion is not bound to krt"
cd "$sandbox/work"
expect "" "$commands"
expect "--" "$("$krt" --help | long_options)"
expect "read -" "-h -o -q -v --device --help --json --output --port --quiet --retries --verbose --version"
expect "--port 3 set " "delay offset endstop-ccw endstop-cw tolerance protocol speed-function low-speed high-speed speed-angle"
expect "get " "delay offset endstop-ccw endstop-cw tolerance protocol speed-function low-speed high-speed speed-angle"
expect "--port 3 get tolerance " ""
expect "set speed-function " "none Yaesu/Kenpro Create"
expect "set --json protocol GS" "GS232A GS232B"
expect "set delay " ""
expect "help re" "read restore"
expect "baud " "4800 9600"
KRT_PORTS_DIR=$sandbox/ports expect "--port " "3 12"
KRT_PORTS_DIR=$sandbox/ports expect "identify --port 1" "12"
expect "restore " "saved.krt folder"
expect "restore --dry-run " "saved.krt folder"
expect "diff " "saved.krt folder"
expect "restore --d" "--device --dry-run"
expect "--port 3 read -o " "saved.krt folder"
expect "flash " "app12.acy folder"
expect "compile " "app12.hex folder"
expect "compile app12.hex " "app12.acy folder"
expect "id" "identify"
expect "undo --l" "--list"
expect "--port 3 undo " ""

if [ "$failures" -gt 0 ]; then
  echo "check-docs: $failures problem(s)" >&2
  exit 1
fi
echo "manual pages, help pages and completion describe $(wc -w <<<"$commands") commands of krt"
