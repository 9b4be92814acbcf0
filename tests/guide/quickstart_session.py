"""Drives the guide's quick-start module (terminal.py, beside this file) as an
application would, in the cases of quickstart_session.js, which says what
each does:

    python3 quickstart_session.py shrink
    python3 quickstart_session.py flood SECONDS

termrelay's path comes from TERMRELAY_BIN; every wait is bounded, and a
failure is one line "driver: ..." on standard error and status 1.
"""
import json
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from terminal import Terminal  # noqa: E402

WAIT = 15.0


def fail(message):
    sys.exit("driver: %s" % message)


def screen_shows(term, what, predicate):
    deadline = time.monotonic() + WAIT
    while not predicate(term.lines()):
        left = deadline - time.monotonic()
        if left <= 0:
            fail("waiting for %s; the screen:\n%s" % (what, "\n".join(term.lines())))
        if not term.pump(min(left, 0.1)) and not predicate(term.lines()):
            fail("output ended while waiting for %s; the screen:\n%s"
                 % (what, "\n".join(term.lines())))


def finish(term):
    deadline = time.monotonic() + WAIT
    while term.pump(max(deadline - time.monotonic(), 0)):
        if time.monotonic() > deadline:
            fail("termrelay's output did not end")
    return term.proc.wait(WAIT)


def peak_memory_kib():
    with open("/proc/self/status") as f:
        return int(re.search(r"^VmHWM:\s*(\d+)", f.read(), re.M).group(1))


def shrink(termrelay):
    term = Terminal(termrelay, 80, 24, ["bash", "--norc", "--noprofile", "-i"], os.getcwd())
    print("driver: the command's process id is %d" % term.pid, file=sys.stderr)
    screen_shows(term, "bash's prompt", lambda lines: any(l.startswith("qs$") for l in lines))
    term.type("vi -i NONE notes.txt\r")  # -i NONE: no cursor kept from an earlier run
    screen_shows(term, "vi's first screen", lambda lines: lines[0].startswith("0123456789"))
    # A paste: inserted as text, where vi's normal mode would take x, y and
    # z as commands.
    term.paste("xyz")
    screen_shows(term, "the paste", lambda lines: lines[0].startswith("xyz0123"))
    term.resize(60, 15)
    # vi looks at a window change at the latest with the next key: Ctrl-L,
    # which redraws the screen.
    term.type("\x0c")
    # Redrawn: lines cut at 60, the ruler on row 15, the key gone from it.
    screen_shows(term, "vi's screen at 60 by 15",
                 lambda lines: len(lines) == 15 and len(lines[0]) == 60
                 and lines[14].endswith("All") and "^" not in lines[14])
    print(json.dumps(term.lines()))
    term.type(":q!\r")
    screen_shows(term, "bash's prompt after vi", lambda lines: "qs$" in lines)
    # The terminal's answer to a query, read by the shell: the screen's.
    term.type("stty -echo; printf '\\033[6n'; read -r -d R answer; stty echo; echo \"answer=${answer#*[}\"\r")
    screen_shows(term, "the cursor position, as the shell read it",
                 lambda lines: any(re.match(r"answer=\d+;1$", l) for l in lines))
    term.type("exit 3\r")
    status = finish(term)
    if status < 0:
        fail("termrelay was killed by signal %d" % -status)
    return status


def flood(termrelay, seconds):
    program = "stty raw -echo; while :; do printf '\\033[6n\\033[c'; done"
    term = Terminal(termrelay, 80, 24, ["sh", "-c", program], os.getcwd())
    print("driver: the command's process id is %d" % term.pid, file=sys.stderr)
    started = time.monotonic()
    for share in (0.2, 1.0):  # the peak early on, and at the end
        while time.monotonic() < started + share * seconds:
            term.pump(started + share * seconds - time.monotonic())
        print(peak_memory_kib())
    term.close()
    if finish(term) != -1:
        fail("termrelay did not end by the SIGHUP of close()")
    return 0


def main():
    termrelay = os.environ.get("TERMRELAY_BIN") or fail("set TERMRELAY_BIN")
    if sys.argv[1:2] == ["shrink"]:
        sys.exit(shrink(termrelay))
    if sys.argv[1:2] == ["flood"] and len(sys.argv) == 3:
        sys.exit(flood(termrelay, float(sys.argv[2])))
    fail("usage: quickstart_session.py shrink | flood SECONDS")


main()
