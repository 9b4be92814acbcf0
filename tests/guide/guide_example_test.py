#!/usr/bin/python3
"""Runs a driver example from the driving guide, as the guide prints it.

Usage: guide_example_test.py GUIDE NAME INTERPRETER

Takes the fenced code block that follows the line "<!-- example: NAME -->"
in GUIDE, saves it as NAME and runs it with INTERPRETER against the installed
termrelay (environment TERMRELAY_BIN): once as the guide means it, where it
must report every step of its shell session, survive a write after
termrelay's end and end with the shell's status,
and once each with termrelay missing and unnamed, where it must fail. Every
run is bounded and has a process group of its own; whatever a run leaves
behind is killed.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

RUN_LIMIT = 90.0  # seconds; the session takes about one
HANG_UP_LIMIT = 5.0  # seconds for what the driver hung up to end


class Failure(Exception):
    pass


def extract(guide, name):
    with open(guide, encoding="utf-8") as f:
        lines = f.read().split("\n")
    marker = "<!-- example: %s -->" % name
    starts = [i for i, line in enumerate(lines) if line.strip() == marker]
    if len(starts) != 1:
        raise Failure("%d lines %r in %s, expected one" % (len(starts), marker, guide))
    i = starts[0] + 1
    if i >= len(lines) or not lines[i].startswith("```"):
        raise Failure("no fenced code block right after %r" % marker)
    try:
        end = lines.index("```", i + 1)
    except ValueError:
        raise Failure("the code block after %r is not closed" % marker)
    return "\n".join(lines[i + 1:end]) + "\n"


def processes(option, ident):
    """Process ids that pgrep finds with option (-s session, -g group)."""
    found = subprocess.run(["pgrep", option, str(ident)], capture_output=True, text=True,
                           timeout=10)
    return [int(p) for p in found.stdout.split()]


def command_pid(stderr):
    marker = "the command's process id is "
    for line in stderr.splitlines():
        if marker in line:
            return int(line.split(marker, 1)[1])
    return None


def kill_all(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def run(interpreter, script, termrelay, args=(), env=None, cwd=None):
    """Runs the driver with args, in the environment env (this one's if None)
    and the directory cwd; returns its status, standard output and error, and
    the processes that it left running (killed by now)."""
    env = dict(os.environ if env is None else env)
    env.pop("TERMRELAY_BIN", None)
    if termrelay is not None:
        env["TERMRELAY_BIN"] = termrelay
    proc = subprocess.Popen([interpreter, script] + list(args), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env, cwd=cwd, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=RUN_LIMIT)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        raise Failure("the driver did not end in %g s; its standard error:\n%s"
                      % (RUN_LIMIT, err.decode(errors="replace")))
    finally:
        # termrelay runs in the driver's group; the command in a session of
        # its own, whose id is its process id. A command hung up as its
        # driver ends (a closed panel) gets a moment to take its SIGHUP.
        pid = command_pid(err.decode(errors="replace")) if proc.returncode is not None else None
        deadline = time.monotonic() + HANG_UP_LIMIT
        while True:
            leftovers = processes("-g", proc.pid)
            if pid is not None:
                leftovers += processes("-s", pid)
            if not leftovers or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        kill_all(leftovers)
    try:
        text = out.decode("utf-8")
    except UnicodeDecodeError as e:
        raise Failure("the driver's output is not UTF-8: %s" % e)
    return proc.returncode, text, err.decode(errors="replace"), leftovers


def check_session(interpreter, script, termrelay, work=None):
    status, out, err, leftovers = run(interpreter, script, termrelay)
    details = "standard error:\n%s\nstandard output (end):\n%s" % (err, out[-2000:])
    if status != 3:
        raise Failure("exit status %d, expected the shell's 3; %s" % (status, details))
    if leftovers:
        raise Failure("processes left running after the driver ended: %s" % leftovers)
    if command_pid(err) is None:
        raise Failure("the command's process id was not reported; " + details)
    # Both drivers write once more after termrelay's end, as an app may when
    # a key or a resize comes just then: the input is dropped and the driver
    # lives on (an 'error' event that Node's driver left unheard ended it).
    if "driver: input dropped, termrelay has ended" not in err:
        raise Failure("no write after termrelay's end was reported; " + details)
    # A line may begin with the shell's prompt: typed input is echoed before
    # the shell prints the prompt that precedes the command's output.
    lines = [line.rstrip("\r") for line in out.split("\n")]
    for seen in ["24 80", "40 120", "café ✓", "done-2", "ready-42", "status=130"]:
        if not any(line.endswith(seen) for line in lines):
            raise Failure("no output line %r; %s" % (seen, details))
    # Characters cut across reads come out whole only from an incremental
    # decoder; a decoder per read leaves U+FFFD where a read ends mid-character.
    # Each line is 22 bytes with its CR LF, prime to the 4095 bytes that a
    # read of Linux's terminal gives, so reads end at every offset of a line.
    whole = sum(1 for line in lines if line.endswith("Grüße, 世界! ✓"))
    if whole != 10000 or "\ufffd" in out:
        raise Failure("%d whole lines of 10000 from yes, %d replacement characters"
                      % (whole, out.count("\ufffd")))


def check_fails(interpreter, script, termrelay, work=None):
    status, out, err, leftovers = run(interpreter, script, termrelay)
    if status <= 0:
        raise Failure("exit status %d with termrelay %r; standard error:\n%s"
                      % (status, termrelay, err))
    if "driver: " not in err:
        raise Failure("no message on standard error with termrelay %r" % termrelay)


def run_example(guide, name, interpreter, checks, prepare=None):
    """Saves example NAME of GUIDE in a directory of its own, work, calls
    prepare(work) if given, and runs each of checks, pairs (title, check),
    as check(interpreter, script, termrelay, work), then the two cases where
    termrelay is missing or unnamed. Exits with 1 if any case failed."""
    termrelay = os.environ.get("TERMRELAY_BIN")
    if not termrelay:
        sys.exit("FAIL: TERMRELAY_BIN is not set")
    work = tempfile.mkdtemp(prefix="guide-")
    script = os.path.join(work, name)
    cases = [(title, check, termrelay) for title, check in checks] + [
        ("termrelay missing", check_fails, os.path.join(work, "no-such-termrelay")),
        ("termrelay not named", check_fails, None),
    ]
    failed = 0
    try:
        with open(script, "w", encoding="utf-8") as f:
            f.write(extract(guide, name))
        if prepare:
            prepare(work)
        for case, check_case, path in cases:
            try:
                check_case(interpreter, script, path, work)
                print("PASS %s: %s" % (name, case))
            except Failure as e:
                print("FAIL %s: %s: %s" % (name, case, e))
                failed += 1
    except Failure as e:
        print("FAIL %s: %s" % (name, e))
        failed += 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(1 if failed else 0)


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: guide_example_test.py GUIDE NAME INTERPRETER")
    guide, name, interpreter = sys.argv[1:]
    run_example(guide, name, interpreter, [("a shell session", check_session)])


if __name__ == "__main__":
    main()
