#!/usr/bin/python3
"""A Node driver killed while its command floods ends termrelay by SIGPIPE.

Usage: killed_driver_test.py NODE

Node's child_process.spawn with stdio 'pipe', as the driving guide's driver
starts termrelay, gives it Unix stream socket pairs. The driver runs a
command that prints without end and passes the output on to its own
standard output, as the guide's driver does; this test stops reading that,
so the driver's writes wait, as a busy app's do, and termrelay comes to wait
in a write to the driver's full socket. Then the driver is killed with
SIGKILL: its end of the socket closes with output unread, which Linux
reports to termrelay's write as ECONNRESET, not EPIPE. termrelay must still
end by SIGPIPE, and the command with it.

termrelay is the driver's child: this test makes itself the child
subreaper (Linux's prctl), so that termrelay's wait status reaches it once
the driver is gone. Environment: TERMRELAY_BIN.
"""

import ctypes
import os
import select
import signal
import subprocess
import sys
import tempfile
import time

LIMIT = 20.0  # seconds for each step; a step that reaches it has failed
PR_SET_CHILD_SUBREAPER = 36
SYS_WRITE = {"x86_64": 1, "aarch64": 64}.get(os.uname().machine)

# Prints "termrelay=<pid> command=<pid>" once a MiB of the flood has come.
DRIVER = r"""
'use strict';
const { spawn } = require('node:child_process');
const child = spawn(process.argv[2], ['80', '24', '', '/bin/sh', '-c', 'echo ready; exec yes'], {
  stdio: ['pipe', 'pipe', 'pipe'],
});
let pidLine = '';
let command = null;
let seen = 0;
let told = false;
child.stderr.setEncoding('latin1');
child.stderr.on('data', (text) => {
  pidLine += text;
  const m = /^PID=(\d+)\n/.exec(pidLine);
  if (m) command = Number(m[1]);
});
child.stdout.on('data', (bytes) => {
  seen += bytes.length;
  if (!told && command !== null && seen > 1 << 20) {
    told = true;
    console.log(`termrelay=${child.pid} command=${command}`);
  }
  if (told) process.stdout.write(bytes);
});
"""


class Failure(Exception):
    pass


def wait_for(pid, deadline):
    """pid's wait status, or None once the deadline has passed."""
    while time.monotonic() < deadline:
        got, status = os.waitpid(pid, os.WNOHANG)
        if got == pid:
            return status
        time.sleep(0.01)
    return None


def sleeps_in_write(pid, fd, deadline):
    """Whether pid comes to sleep in a write to descriptor fd before the
    deadline: Linux shows a sleeping process's system call and its first
    argument in /proc/<pid>/syscall."""
    while time.monotonic() < deadline:
        with open("/proc/%d/syscall" % pid) as f:
            fields = f.read().split()
        if len(fields) > 1 and fields[0] == str(SYS_WRITE) and int(fields[1], 16) == fd:
            return True
        time.sleep(0.01)
    return False


def read_line(stream, deadline):
    line = b""
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            raise Failure("the driver did not report termrelay's process id in %g s" % LIMIT)
        byte = os.read(stream.fileno(), 1)
        if not byte:
            raise Failure("the driver ended before reporting termrelay's process id")
        line += byte
    return line.decode()


def kill_quietly(kill, pid):
    try:
        kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def described(status):
    if os.WIFSIGNALED(status):
        return signal.Signals(os.WTERMSIG(status)).name
    return "exit %d" % os.WEXITSTATUS(status)


def run(node, script, termrelay):
    driver = subprocess.Popen([node, script, termrelay], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, start_new_session=True)
    relay = command = None
    try:
        fields = dict(f.split("=") for f in
                      read_line(driver.stdout, time.monotonic() + LIMIT).split())
        relay, command = int(fields["termrelay"]), int(fields["command"])
        # What makes the departure a reset: termrelay's standard output is a
        # socket, not a pipe.
        if not os.readlink("/proc/%d/fd/1" % relay).startswith("socket:"):
            raise Failure("termrelay's standard output is not a socket")
        # Nothing more is read from the driver: termrelay comes to wait in a
        # write to the driver's socket, full of output unread.
        if not sleeps_in_write(relay, 1, time.monotonic() + LIMIT):
            raise Failure("termrelay never waited to write its output")
        os.kill(driver.pid, signal.SIGKILL)
        driver.wait(timeout=LIMIT)
        status = wait_for(relay, time.monotonic() + LIMIT)
        if status is None:
            raise Failure("termrelay outlived its killed driver")
        relay = None
        if not (os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGPIPE):
            raise Failure("termrelay ended with %s, not SIGPIPE" % described(status))
        # Once termrelay has ended, the command is this process's orphan too.
        if wait_for(command, time.monotonic() + LIMIT) is None:
            raise Failure("the command outlived its terminal")
        command = None
    finally:
        # The command first, while termrelay (its parent) has not been
        # reaped: only then is its number surely still its own.
        for pid in (command, relay):
            if pid is not None:
                kill_quietly(os.kill, pid)
        kill_quietly(os.killpg, driver.pid)
        driver.wait()
        for pid in (relay, command):
            if pid is not None:
                try:
                    os.waitpid(pid, 0)
                except ChildProcessError:
                    pass


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: killed_driver_test.py NODE")
    node = sys.argv[1]
    termrelay = os.environ.get("TERMRELAY_BIN")
    if not termrelay:
        sys.exit("FAIL: TERMRELAY_BIN is not set")
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("FAIL: cannot become the child subreaper: %s" % os.strerror(ctypes.get_errno()))
    with tempfile.TemporaryDirectory(prefix="killed-driver-") as work:
        script = os.path.join(work, "driver.js")
        with open(script, "w", encoding="utf-8") as f:
            f.write(DRIVER)
        try:
            run(node, script, termrelay)
        except (Failure, OSError, subprocess.TimeoutExpired) as e:
            sys.exit("FAIL: %s" % e)
    print("PASS: termrelay ended by SIGPIPE")


if __name__ == "__main__":
    main()
