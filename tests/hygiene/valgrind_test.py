#!/usr/bin/python3
"""Both programs under valgrind's memcheck.

Usage: valgrind_test.py CASE BUILD_PATHS...
  launcher      LAUNCHER FD_PROBE
  termrelay     TERMRELAY FD_PROBE
  no-allocation TERMRELAY STREAM_PROBE SMALL_MIB LARGE_MIB

launcher, termrelay: a representative run (start, traffic or a relayed
signal, the child's status passed on) with no memcheck error, no leak, and
no descriptor of the program's own reaching the child: the child, a probe,
lists what it was given, which must be 0, 1 and 2 alone.

no-allocation: termrelay allocates nothing while relaying: the heap figures
valgrind counts for a small and a large run through the same command are
equal (both are in fact zero).

Every wait ends after STALL seconds without progress; leftovers are killed.
"""

import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "valgrind.supp")
MEMCHECK = ["valgrind", "--error-exitcode=99", "--leak-check=full", "--show-leak-kinds=all",
            "--errors-for-leak-kinds=definite,indirect,possible", "--track-fds=yes",
            "--suppressions=" + SUPPRESSIONS]
# How long a wait goes on without a byte from the program: valgrind is slow,
# and the machine may be loaded, but a program that says nothing for this
# long has stalled (a wait with progress goes on).
STALL = 30.0


class Failure(Exception):
    pass


class Run:
    def __init__(self, argv):
        # valgrind's report goes to stderr: a log file of its own would be
        # an inherited descriptor in the child. The program leads a process
        # group of its own, so that a fault that signals its group reaches
        # neither this script nor the test runner.
        self.proc = subprocess.Popen(["valgrind", "--log-fd=2"] + argv,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, process_group=0)
        self.out = bytearray()
        self.err = bytearray()
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            os.set_blocking(f.fileno(), False)

    def _pump(self, left, write=None):
        """One wait: reads whatever output there is, writes what it can of
        write (a memoryview); returns how much was written."""
        readers = [f for f in (self.proc.stdout, self.proc.stderr) if not f.closed]
        writers = [self.proc.stdin] if write is not None and len(write) else []
        r, w, _ = select.select(readers, writers, [], left)
        for f in r:
            data = os.read(f.fileno(), 1 << 16)
            if not data:
                f.close()
            (self.out if f is self.proc.stdout else self.err).extend(data)
        if w:
            try:
                return os.write(self.proc.stdin.fileno(), write[:1 << 16])
            except BlockingIOError:
                return 0
        return 0

    def _received(self):
        return len(self.out) + len(self.err)

    def wait_output(self, text):
        end = time.monotonic() + STALL
        while text.encode() not in self.out:
            left = end - time.monotonic()
            if left <= 0 or self.proc.stdout.closed:
                raise Failure("no %r in the output: %r" % (text, bytes(self.out[-400:])))
            before = self._received()
            self._pump(left)
            if self._received() != before:
                end = time.monotonic() + STALL

    def send(self, data):
        view = memoryview(data)
        end = time.monotonic() + STALL
        while len(view):
            left = end - time.monotonic()
            if left <= 0:
                raise Failure("input not taken: %d bytes left" % len(view))
            before = self._received()
            n = self._pump(left, view)
            if n:
                view = view[n:]
            if n or self._received() != before:
                end = time.monotonic() + STALL

    def finish(self):
        """Closes input, drains output, returns the exit status."""
        self.proc.stdin.close()
        end = time.monotonic() + STALL
        while not (self.proc.stdout.closed and self.proc.stderr.closed):
            left = end - time.monotonic()
            if left <= 0:
                raise Failure("output did not end")
            before = self._received()
            self._pump(left)
            if self._received() != before:
                end = time.monotonic() + STALL
        try:
            return self.proc.wait(STALL)
        except subprocess.TimeoutExpired:
            raise Failure("did not exit")

    def kill(self):
        """Kills the program's group, a child it started included."""
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


def check_memcheck(run, status, expected):
    text = run.err.decode("utf-8", "replace")
    if status == 99 or "ERROR SUMMARY: 0 errors" not in text:
        raise Failure("memcheck found errors or leaks:\n" + text)
    if status != expected:
        raise Failure("exit status %d, expected %d\n%s" % (status, expected, text))
    return text


def check_child_descriptors(out):
    m = re.search(rb"fds:([^\r\n]*)", out)
    if m is None or m.group(1).split() != [b"0", b"1", b"2"]:
        raise Failure("the child was given descriptors beyond 0-2: %r" % (m and m.group(0)))


def case_launcher(tmp, launcher, fd_probe):
    for d in ("MacOS", "Helpers"):
        os.mkdir(os.path.join(tmp, d))
    bundled = os.path.join(tmp, "MacOS", "morvane-launcher")
    shutil.copy(launcher, bundled)
    shutil.copy(fd_probe, os.path.join(tmp, "Helpers", "morvane-host"))
    run = Run(MEMCHECK[1:] + [bundled, "6", "term"])
    try:
        run.wait_output("fds:")
        run.proc.send_signal(signal.SIGTERM)  # relayed to the host, which exits with 6
        run.wait_output("term")
        status = run.finish()
    finally:
        run.kill()
    check_memcheck(run, status, 6)
    check_child_descriptors(run.out)


def frame(cols, rows):
    return b"\xff\x01" + struct.pack(">HH", cols, rows)


def case_termrelay(tmp, termrelay, fd_probe):
    run = Run(MEMCHECK[1:] + [termrelay, "80", "24", tmp, fd_probe, "5", "line"])
    try:
        run.wait_output("fds:")
        run.send(frame(100, 30) + b"hello\r")
        run.wait_output("got hello size 100x30")
        status = run.finish()
    finally:
        run.kill()
    check_memcheck(run, status, 5)
    check_child_descriptors(run.out)


def heap_usage(tmp, termrelay, stream_probe, mib):
    size = mib << 20
    run = Run(["--error-exitcode=99", termrelay, "80", "24", "", stream_probe,
               str(size), str(size), "65536", "0"])
    block = bytes(i % 255 for i in range(1 << 16))  # never 0xFF: no frames
    try:
        run.wait_output("ready\n")
        data = block * (size // len(block)) + block[:size % len(block)]
        run.send(data)
        status = run.finish()
    finally:
        run.kill()
    text = check_memcheck(run, status, 0)
    if len(run.out) != size + len("ready\n") + len("\ngot %d 0123456789abcdef\n" % size):
        raise Failure("%d MiB run: %d bytes of output" % (mib, len(run.out)))
    m = re.search(r"total heap usage: ([0-9,]+) allocs, ([0-9,]+) frees, ([0-9,]+) bytes", text)
    if m is None:
        raise Failure("no heap summary:\n" + text)
    return m.groups()


def case_no_allocation(tmp, termrelay, stream_probe, small, large):
    a = heap_usage(tmp, termrelay, stream_probe, int(small))
    b = heap_usage(tmp, termrelay, stream_probe, int(large))
    print("heap usage (allocs, frees, bytes): %s MiB each way %s, %s MiB each way %s"
          % (small, a, large, b))
    if a != b:
        raise Failure("termrelay's heap use grows with the traffic: %s vs %s" % (a, b))


CASES = {"launcher": case_launcher, "termrelay": case_termrelay,
         "no-allocation": case_no_allocation}


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in CASES:
        sys.exit("usage: valgrind_test.py {%s} PATHS..." % ",".join(CASES))
    tmp = tempfile.mkdtemp(prefix="hygiene-")
    try:
        CASES[sys.argv[1]](tmp, *sys.argv[2:])
    except Failure as e:
        print("FAIL %s: %s" % (sys.argv[1], e))
        sys.exit(1)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("PASS %s" % sys.argv[1])


if __name__ == "__main__":
    main()
