#!/usr/bin/python3
"""Runs the shell example of docs/embedding.md, as the page prints it.

Usage: embedding_example_test.py PAGE

Saves the code block marked "<!-- example: title.sh -->" and runs it with
sh for the process id of an interactive bash that termrelay (environment
TERMRELAY_BIN) started: it must name bash while bash waits at its prompt,
and sleep once bash runs `sleep` in the terminal's foreground. Every wait
is bounded; termrelay runs in a process group of its own and is closed as
a panel is, and whatever is left is killed.
"""

import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from guide_example_test import Failure, extract, kill_all, processes

WAIT = 10.0  # seconds for each expected answer


def title(script, pid):
    """What the example prints for pid, and its status."""
    done = subprocess.run(["sh", script, str(pid)], capture_output=True, text=True,
                          timeout=WAIT)
    return done.stdout.strip(), done.returncode


def wait_for_title(script, relay, pid, name):
    deadline = time.monotonic() + WAIT
    while True:
        shown, status = title(script, pid)
        # macOS's ps may print the program's path, Linux's its name.
        if status == 0 and os.path.basename(shown) == name:
            return
        if time.monotonic() > deadline:
            raise Failure("the example printed %r (status %d), not %r; termrelay's status: %s"
                          % (shown, status, name, relay.poll()))
        time.sleep(0.05)


def in_small_pids():
    """Runs this test again in a PID namespace of its own where Linux allows
    it (as root): ps pads an id below 10000 with blanks, and there every id
    is small, so the example meets the padding on every run, not only once
    the machine's ids have wrapped around. Returns only where it cannot."""
    if os.environ.get("EMBEDDING_TEST_PIDS") or not sys.platform.startswith("linux"):
        return
    unshare = ["unshare", "--pid", "--fork", "--mount-proc"]
    try:
        subprocess.run(unshare + ["true"], check=True, capture_output=True, timeout=WAIT)
    except (OSError, subprocess.SubprocessError):
        return
    env = dict(os.environ, EMBEDDING_TEST_PIDS="small")
    sys.exit(subprocess.run(unshare + [sys.executable] + sys.argv, env=env).returncode)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: embedding_example_test.py PAGE")
    in_small_pids()
    termrelay = os.environ.get("TERMRELAY_BIN")
    if not termrelay:
        sys.exit("FAIL: TERMRELAY_BIN is not set")
    work = tempfile.mkdtemp(prefix="embedding-")
    script = os.path.join(work, "title.sh")
    env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": work, "PS1": "e$ ",
           "HISTFILE": "/dev/null"}
    relay = None
    pid = None
    try:
        with open(script, "w", encoding="utf-8") as f:
            f.write(extract(sys.argv[1], "title.sh"))
        relay = subprocess.Popen([termrelay, "80", "24", work, "bash", "--norc", "--noprofile",
                                  "-i"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=env, start_new_session=True)
        if not select.select([relay.stderr], [], [], WAIT)[0]:
            raise Failure("no PID line from termrelay")
        line = relay.stderr.readline()
        if not line.startswith(b"PID="):
            raise Failure("termrelay's first line: %r" % line)
        pid = int(line[4:])
        wait_for_title(script, relay, pid, "bash")
        relay.stdin.write(b"sleep 30\r")
        relay.stdin.flush()
        wait_for_title(script, relay, pid, "sleep")
        relay.send_signal(signal.SIGHUP)  # the panel closes
        relay.communicate(timeout=WAIT)
        print("PASS title.sh: bash at its prompt, then sleep in the foreground")
    except (Failure, OSError, subprocess.TimeoutExpired) as e:
        print("FAIL title.sh: %s" % e)
        sys.exit(1)
    finally:
        if relay is not None:
            kill_all(processes("-g", relay.pid) + (processes("-s", pid) if pid else []))
            relay.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
