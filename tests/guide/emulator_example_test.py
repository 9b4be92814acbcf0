#!/usr/bin/python3
"""Runs the driving guide's terminal emulator example, as the guide prints it.

Usage: emulator_example_test.py GUIDE NAME NODE NPM

Installs the emulator library from npm into a directory of its own (a failed
install fails the test), saves the code block marked "<!-- example: NAME -->"
there and runs it with NODE against the installed termrelay (environment
TERMRELAY_BIN): once as the guide means it, where the full-screen program
must have drawn its box again at the size the window shrank to, on the
screen that the emulator rendered, and the driver must end with the
program's status; and once each with termrelay missing and unnamed, where it
must fail. Runs are bounded and in process groups of their own, as for the
guide's other drivers.
"""

import json
import os
import signal
import subprocess
import sys
import time

from guide_example_test import Failure, command_pid, run, run_example

# The version the guide's example is written for; a new major may change the
# library's interface, so it is taken on purpose, not by chance.
LIBRARY = "@xterm/headless@6.0.0"
INSTALL_LIMIT = 180.0  # seconds; about five on a warm cache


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


def box(cols, rows):
    """The screen that the example's full-screen program draws at a size."""
    edge = "+" + "-" * (cols - 2) + "+"
    middle = "|" + " " * (cols - 2) + "|"
    size = "%dx%d" % (cols, rows)
    return [edge, "| " + size + middle[2 + len(size):]] + [middle] * (rows - 3) + [edge]


def check_redraw(node, script, termrelay):
    status, out, err, leftovers = run(node, script, termrelay)
    details = "standard error:\n%s\nstandard output:\n%s" % (err, out)
    if status != 3:
        raise Failure("exit status %d, expected the program's 3; %s" % (status, details))
    if leftovers:
        raise Failure("processes left running after the driver ended: %s" % leftovers)
    if command_pid(err) is None:
        raise Failure("the command's process id was not reported; " + details)
    # The emulator's screen after the window shrank from 80 by 24: every
    # line of it, so that a box drawn at another size, or the old one cut
    # down by the emulator, shows as a difference.
    screen = out.split("\n")[:-1]
    expected = box(60, 15)
    if screen != expected:
        raise Failure("the rendered screen is not the box at 60 by 15:\n%s\nexpected:\n%s\n%s"
                      % ("\n".join(screen), "\n".join(expected), err))


def main():
    if len(sys.argv) != 5:
        sys.exit("usage: emulator_example_test.py GUIDE NAME NODE NPM")
    guide, name, node, npm = sys.argv[1:]
    # Node finds the library in node_modules beside the script.
    run_example(guide, name, node, check_redraw, "a full-screen program redrawn after a shrink",
                prepare=lambda work: install(npm, work))


if __name__ == "__main__":
    main()
