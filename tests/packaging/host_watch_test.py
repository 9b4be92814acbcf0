#!/usr/bin/python3
"""A host that watches its launcher ends when the launcher is killed.

Usage: host_watch_test.py LAUNCHER WATCHING_HOST

Lays out a bundle with the launcher in MacOS/ and the packaging notes'
example (examples/watch-launcher.c) as Helpers/morvane-host, starts it,
waits for the host to say that its watch is set, kills the launcher with
SIGKILL (as a Force Quit does: nothing is relayed) and expects the host to
report the end and exit. Every wait is bounded; the launcher runs in a
session of its own, whose group is killed whatever happens.
"""

import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

LIMIT = 10.0  # seconds for each step


class Failure(Exception):
    pass


def read_until(fd, text, deadline):
    got = b""
    while text.encode() not in got:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise Failure("no %r within %g s; got %r" % (text, LIMIT, got))
        chunk = os.read(fd, 4096)
        if not chunk:
            raise Failure("output ended before %r; got %r" % (text, got))
        got += chunk
    return got


def read_to_end(fd, deadline):
    got = b""
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise Failure("the host still runs %g s after its launcher's end; it said %r"
                          % (LIMIT, got))
        chunk = os.read(fd, 4096)
        if not chunk:
            return got
        got += chunk


def run(launcher, host, work):
    contents = os.path.join(work, "Watch.app", "Contents")
    os.makedirs(os.path.join(contents, "MacOS"))
    os.makedirs(os.path.join(contents, "Helpers"))
    shutil.copy2(launcher, os.path.join(contents, "MacOS", "morvane-launcher"))
    shutil.copy2(host, os.path.join(contents, "Helpers", "morvane-host"))

    proc = subprocess.Popen([os.path.join(contents, "MacOS", "morvane-launcher")],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            start_new_session=True)
    out = proc.stdout.fileno()
    try:
        read_until(out, "watching launcher %d\n" % proc.pid, time.monotonic() + LIMIT)
        os.kill(proc.pid, signal.SIGKILL)
        status = proc.wait(LIMIT)
        if status != -signal.SIGKILL:
            raise Failure("the launcher ended with %d, not by SIGKILL" % status)
        rest = read_to_end(out, time.monotonic() + LIMIT)
        if rest != b"launcher %d ended\n" % proc.pid:
            raise Failure("the host said %r after its launcher's end" % rest)
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        if proc.returncode is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: host_watch_test.py LAUNCHER WATCHING_HOST")
    work = tempfile.mkdtemp(prefix="host-watch-")
    try:
        run(sys.argv[1], sys.argv[2], work)
        print("PASS a host that watches its launcher ends with it")
    except (Failure, subprocess.SubprocessError, OSError) as e:
        print("FAIL a host that watches its launcher ends with it: %s" % e)
        sys.exit(1)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
