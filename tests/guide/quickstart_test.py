#!/usr/bin/python3
"""Runs the driving guide's quick start, as the guide prints it.

Usage: quickstart_test.py GUIDE node NODE NPM
       quickstart_test.py GUIDE python PYTHON

Saves the code block marked "<!-- example: terminal.js -->" (or terminal.py)
in a directory of its own, beside this directory's quickstart_session.js (or
.py), which uses it as an application would; for Node, installs the
terminal emulator library there from npm (a failed install fails the test).
Then, against the installed termrelay (environment TERMRELAY_BIN):

- the block run on its own, its first try: a shell's screen, status 3;
- the same with termrelay missing, and unnamed: it must fail;
- an interactive bash, and in it the editor vi: a paste must go in as text
  (a bracketed paste, which vi asked for), and the screen that the emulator
  renders after the window shrinks from 80 by 24 to 60 by 15 must be vi's
  at the new size, every line of it;
- a command that reads nothing and asks the terminal two questions without
  end, which the emulator answers: the driver's peak resident memory must
  stay under a bound and stop growing after the first two seconds, as the
  input waiting for termrelay holds the output back.

Every run is bounded and has a process group of its own; whatever a run
leaves behind is killed.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import time

from guide_example_test import Failure, command_pid, run, run_example

LIBRARY = "@xterm/headless@6.0.0"  # the version the guide's example is written for
INSTALL_LIMIT = 180.0  # seconds; about five on a warm cache
FLOOD_SECONDS = 10
# With the hold on output, the driver's memory stops growing once the input
# waiting for termrelay has reached its bound, within a fraction of a second.
# Without it, Node grew to 300-800 MB in ten seconds, and Python, which parses
# more slowly, by about 2 MB a second.
MEMORY_BOUND_KIB = 200 * 1024
GROWTH_BOUND_KIB = 8 * 1024  # from a fifth of the time to its end
HERE = os.path.dirname(os.path.abspath(__file__))


def install(npm, where):
    with open(os.path.join(where, "package.json"), "w", encoding="utf-8") as f:
        json.dump({"private": True}, f)
    started = time.monotonic()
    proc = subprocess.Popen([npm, "install", "--prefix", where, "--no-audit", "--no-fund",
                             "--loglevel=error", LIBRARY],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, cwd=where, start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=INSTALL_LIMIT)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate()
        raise Failure("npm install %s did not end in %g s:\n%s"
                      % (LIBRARY, INSTALL_LIMIT, out.decode(errors="replace")))
    if proc.returncode != 0:
        raise Failure("npm install %s failed with %d:\n%s"
                      % (LIBRARY, proc.returncode, out.decode(errors="replace")))
    print("installed %s in %.1f s" % (LIBRARY, time.monotonic() - started))


def checked(status, out, err, leftovers, expected_status):
    details = "standard error:\n%s\nstandard output:\n%s" % (err, out)
    if status != expected_status:
        raise Failure("exit status %d, expected %d; %s" % (status, expected_status, details))
    if leftovers:
        raise Failure("processes left running after the driver ended: %s" % leftovers)
    if command_pid(err) is None:
        raise Failure("the command's process id was not reported; " + details)
    return details


def session_of(script):
    """The session driver beside the module."""
    return os.path.join(os.path.dirname(script),
                        "quickstart_session" + os.path.splitext(script)[1])


def check_first_try(interpreter, script, termrelay, work):
    status, out, err, leftovers = run(interpreter, script, termrelay)
    details = checked(status, out, err, leftovers, 3)
    if not any(line.endswith("hello from /bin/sh") for line in out.split("\n")):
        raise Failure("no line of the shell's output on the screen; " + details)


def vi_screen(cols, rows):
    """vi's screen at a size, once "xyz" was pasted at the start of notes.txt
    (its first line longer than cols)."""
    first = "xyz" + "0123456789" * 10
    ruler = "1,3           All"
    return ([first[:cols], first[cols:], "second line"] + ["~"] * (rows - 4)
            + [" " * (cols - 18) + ruler])


def check_shrink(interpreter, script, termrelay, work):
    env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": work, "LANG": "C.UTF-8",
           "PS1": "qs$ ", "HISTFILE": "/dev/null"}
    status, out, err, leftovers = run(interpreter, session_of(script), termrelay, ["shrink"],
                                      env, work)
    details = checked(status, out, err, leftovers, 3)
    try:
        screen = json.loads(out)
    except ValueError:
        raise Failure("no screen on standard output; " + details)
    expected = vi_screen(60, 15)
    if screen != expected:
        raise Failure("the rendered screen is not vi's at 60 by 15:\n%s\nexpected:\n%s\n%s"
                      % ("\n".join(screen), "\n".join(expected), err))


def check_flood(interpreter, script, termrelay, work):
    status, out, err, leftovers = run(interpreter, session_of(script), termrelay,
                                      ["flood", str(FLOOD_SECONDS)], None, work)
    details = checked(status, out, err, leftovers, 0)
    try:
        early, peak = (int(n) for n in out.split())
    except ValueError:
        raise Failure("no two figures of peak memory on standard output; " + details)
    print("peak resident memory after %g and %d s of queries: %d and %d KiB"
          % (FLOOD_SECONDS * 0.2, FLOOD_SECONDS, early, peak))
    if peak > MEMORY_BOUND_KIB or peak - early > GROWTH_BOUND_KIB:
        raise Failure("the driver's memory grew from %d to %d KiB; bounds: %d KiB, and %d KiB "
                      "of growth after the first %g s"
                      % (early, peak, MEMORY_BOUND_KIB, GROWTH_BOUND_KIB, FLOOD_SECONDS * 0.2))


def prepare(language, npm):
    """What the module's directory needs beside it: the session driver, the
    file vi opens, and for Node the emulator library."""
    suffix = ".js" if language == "node" else ".py"

    def lay_out(work):
        shutil.copy(os.path.join(HERE, "quickstart_session" + suffix), work)
        with open(os.path.join(work, "notes.txt"), "w") as f:
            f.write("0123456789" * 10 + "\nsecond line\n")
        if language == "node":
            install(npm, work)  # Node finds it in node_modules beside the script
    return lay_out


def main():
    args = sys.argv[1:]
    if len(args) not in (3, 4) or args[1] not in ("node", "python"):
        sys.exit("usage: quickstart_test.py GUIDE node NODE NPM | GUIDE python PYTHON")
    guide, language, interpreter = args[:3]
    name = "terminal.js" if language == "node" else "terminal.py"
    run_example(guide, name, interpreter, [
        ("a first try", check_first_try),
        ("vi: a paste, and its screen redrawn after a shrink", check_shrink),
        ("a query flood, memory bounded", check_flood),
    ], prepare(language, args[3] if len(args) == 4 else None))


if __name__ == "__main__":
    main()
