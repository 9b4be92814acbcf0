#!/usr/bin/env bash
# termrelay at work: a shell on a new 80x24 terminal, a command typed through
# it, a resize frame applied and seen by the shell, and the exit status.
#   bash examples/demo-termrelay.sh <bundle-dir>   (termrelay in Helpers/)
set -euo pipefail
bundle=${1:?usage: demo-termrelay.sh <bundle-dir>}
relay=$bundle/Helpers/termrelay
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== termrelay: a shell on a pseudo-terminal =="
echo "\$ termrelay 80 24 /tmp /bin/sh"
coproc RELAY { PS1='$ ' exec "$relay" 80 24 /tmp /bin/sh 2>"$work/stderr"; }
relay_pid=$RELAY_PID
# Copies of the coprocess's pipes that stay ours: bash closes its own as soon
# as the coprocess ends, which would cut short the reading of its last output.
exec {to_relay}>&"${RELAY[1]}" {from_relay}<&"${RELAY[0]}"
exec {RELAY[1]}>&- {RELAY[0]}<&-

type_line() { printf '%s\n' "$1" >&"$to_relay"; }
# Shows the terminal's output line by line (its CR LF as a plain newline)
# until the text so far on the current line matches the pattern: a prompt,
# or a line of output.
partial=""
show_until() {
    local c
    while IFS= read -r -N 1 -t 10 -u "$from_relay" c; do
        case $c in
        $'\r') ;;
        $'\n') echo "  | $partial"; partial="" ;;
        *) partial+=$c ;;
        esac
        if [[ -n $partial && $partial == $1 ]]; then
            return 0
        fi
    done
    echo "  (no output matching '$1' in time)"
    return 1
}

show_until '$ '
type_line 'stty size'
show_until '24 80'
show_until '$ '
echo "  (the driver writes the resize frame ff 01 00 78 00 28: 120 columns, 40 rows)"
printf '\377\001\000\170\000\050' >&"$to_relay"
type_line 'stty size'
show_until '40 120'
show_until '$ '
type_line 'echo "typed through the relay: $((6 * 7))"'
show_until '*: 42'
show_until '$ '
type_line 'exit 7'
exec {to_relay}>&-
while IFS= read -r -t 10 -u "$from_relay" line; do
    echo "  | $partial${line%$'\r'}"
    partial=""
done
status=0
wait "$relay_pid" || status=$?
echo "termrelay's standard error: $(cat "$work/stderr")"
echo "termrelay's exit status: $status (the shell's)"
