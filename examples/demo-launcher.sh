#!/usr/bin/env bash
# morvane-launcher at work: it finds Helpers/morvane-host beside its own
# directory, passes the arguments on (or "request-permissions" when there are
# none), ends with the host's exit status, and relays SIGTERM to the host.
#   bash examples/demo-launcher.sh <bundle-dir>   (the launcher in MacOS/)
# It brings a sample host of its own, which it removes when it ends, so it
# runs only where no morvane-host is: a demonstration bundle, never the
# stage of a real application.
set -euo pipefail
bundle=${1:?usage: demo-launcher.sh <bundle-dir>}
launcher=$bundle/MacOS/morvane-launcher
host=$bundle/Helpers/morvane-host
if [ -e "$host" ] || [ -L "$host" ]; then
    echo "demo-launcher.sh: $host exists; the demo brings its own sample host" >&2
    exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"; rm -f "$host"' EXIT

# A sample host: says what it got, then does what its first argument asks.
mkdir -p "$bundle/Helpers"
cat >"$host" <<'EOF'
#!/bin/sh
echo "  host: started as ${0##*/}, arguments: $*"
case $1 in
exit-with) exit "$2" ;;
wait-for-term)
    trap 'echo "  host: got SIGTERM, exiting with 143"; exit 143' TERM
    : >"$2" # tells the demo that the trap is set
    while :; do sleep 0.05; done ;;
esac
EOF
chmod +x "$host"

run() {
    printf '$ morvane-launcher'
    [ $# -eq 0 ] || printf ' %q' "$@"
    echo
    local status=0
    "$launcher" "$@" || status=$?
    echo "  exit status: $status"
}

echo "== morvane-launcher: runs Helpers/morvane-host beside its own directory =="
run
run exit-with 3 "two words"

echo "\$ morvane-launcher wait-for-term ...   (then: kill -TERM <launcher>)"
"$launcher" wait-for-term "$work/ready" &
launcher_pid=$!
for _ in $(seq 200); do
    [ -e "$work/ready" ] && break
    sleep 0.05
done
kill -TERM "$launcher_pid"
status=0
wait "$launcher_pid" || status=$?
echo "  exit status: $status (the host's; the launcher relayed the signal and stayed)"

echo "\$ morvane-launcher   (with Helpers/morvane-host missing)"
rm "$host"
status=0
message=$("$launcher" 2>&1) || status=$?
echo "  $message"
echo "  exit status: $status"
