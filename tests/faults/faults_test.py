#!/usr/bin/python3
"""Both programs with system-call faults injected into the running binaries.

Usage: faults_test.py termrelay|launcher

Faults come from strace's injection: an error (EINTR, EAGAIN, ...) returned
in place of a call, a signal delivered at a call, a short delay before one.
termrelay is traced without -f, so its command is never touched; the
launcher is traced with -f, and only at calls its host never makes (or with
no host at all).

One table a program. Each row is a workload crossed with one fault, and
states what must come of it: every byte of output (a digest against the same
command run without termrelay), the last window size the command saw, the
standard error and the exit status, all within BOUND seconds (or the row's
own bound, where what it does ends at once). A row whose
fault no program can survive gives the line and the status it must end with.
A summary (cases x runs, lost bytes, hangs, wrong statuses) closes the run.

Environment: TERMRELAY_BIN, STREAM_PROBE_BIN (termrelay);
MORVANE_LAUNCHER_BIN, MORVANE_PROBE_HOST_BIN (launcher). FAULTS_RUNS runs
each row that many times (default 2; a row that hangs is not run again); FAULTS_ONLY keeps the rows whose name
holds it.
"""

import dataclasses
import hashlib
import os
import random
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

# How long one run may take, from start to exit, on a loaded machine under
# strace (a healthy run takes about a second); a program still running then
# has hung, and is killed.
BOUND = 15.0
# The bound of a row whose run has nothing to relay and ends at once (a
# healthy one takes well under a second even under strace): a hang there
# shows in seconds.
QUICK = 5.0
# How long a host may take to report a signal sent to the launcher.
SIGNAL_WAIT = 5.0
# The whole table's time: rows left when it is spent are not run, and
# count as failed, so that a program that hangs in every row still gives
# its summary well within the test's timeout.
BUDGET = 180.0
MiB = 1 << 20


def env(name):
    value = os.environ.get(name, "")
    if not value:
        sys.exit(f"faults_test: {name} is not set")
    return value


def strace(fault, trace_file, follow=False):
    """The strace command that injects fault (a "SYSCALL:..." expression)."""
    if fault is None:
        return []
    syscall = fault.split(":", 1)[0]
    return ["strace", "-qq"] + (["-f"] if follow else []) + [
        "-o", trace_file, "-e", "signal=none", "-e", "trace=" + syscall, "-e", "inject=" + fault, "--"]


def kill_quietly(pid, sig, group=False):
    try:
        (os.killpg if group else os.kill)(pid, sig)
    except (ProcessLookupError, PermissionError):
        pass


@dataclasses.dataclass
class Outcome:
    out: bytes = b""
    err: bytes = b""
    status: int = None  # exit code, -N for death by signal N, None for a hang
    seconds: float = 0.0


# ---------------------------------------------------------------------------
# termrelay


@dataclasses.dataclass
class Workload:
    command: list             # the command and its arguments
    expected: bytes           # all that must arrive on standard output
    status: int               # termrelay's exit status
    input: bytes = None       # None: standard input is /dev/null
    input_open: bool = False  # standard input a pipe held open, and nothing written to it
    wait_for: bytes = b""     # input waits until the output holds this
    output_nonblocking: bool = False
    first_read_after: float = 0.0  # the driver starts reading only then
    read_chunk: int = 1 << 16
    read_pause: float = 0.0   # a slow reader: a pause after each read


def probe_output(probe, out_bytes, data=b""):
    """What stream-probe writes for these sizes and this input, run on pipes
    without termrelay: the probe's output pattern and its account of the
    input it read are fixed by the bytes, so this is what termrelay must
    deliver."""
    run = subprocess.run([probe, str(out_bytes), str(len(data)), "65536", "0"], input=data,
                         stdout=subprocess.PIPE, timeout=60, check=True)
    return run.stdout


def frame(cols, rows):
    return b"\xff\x01" + struct.pack(">HH", cols, rows)


def relay_workloads(probe):
    rng = random.Random(13)
    # Input data never holds 0xFF, which would start a frame.
    data_in = rng.randbytes(1 * MiB).replace(b"\xff", b"\xfe")
    # Frames between runs of data, the last one before the last run, so the
    # command has read every frame's effect by the time it asks for the size.
    # The last run is not empty: a frame at the very end of the input could
    # still wait in termrelay when the command, having read all data, asks.
    sizes = [(100, 30), (0, 0), (65535, 1), (132, 43)]
    framed = b""
    step = len(data_in) // (len(sizes) + 1)
    for i, (cols, rows) in enumerate(sizes):
        framed += data_in[i * step:(i + 1) * step] + frame(cols, rows)
    framed += data_in[len(sizes) * step:]
    last_cols, last_rows = sizes[-1]
    return {
        # Several MiB out, nothing in.
        "out": Workload([probe, str(4 * MiB), "0", "65536", "0"], probe_output(probe, 4 * MiB), 0),
        # Input with resize frames; the command then reports the window size.
        "frames": Workload(["sh", "-c", '"$0" 0 "$1" 65536 0 && stty size', probe, str(len(data_in))],
                           probe_output(probe, 0, data_in) + b"%d %d\n" % (last_rows, last_cols),
                           0, input=framed, wait_for=b"ready\n"),
        # Both ways at once.
        "both": Workload([probe, str(2 * MiB), str(len(data_in)), "65536", "0"],
                         probe_output(probe, 2 * MiB, data_in), 0, input=data_in,
                         wait_for=b"ready\n"),
        # A slow reader of a non-blocking standard output.
        "slow": Workload([probe, str(1 * MiB), "0", "65536", "0"], probe_output(probe, 1 * MiB), 0,
                         output_nonblocking=True, read_chunk=4096, read_pause=0.001),
        # The command ends while the terminal holds its output: standard
        # input /dev/null, raw output larger than a pipe, then exit 3.
        "held": Workload(["sh", "-c", '"$0" 75000 0 65536 0; exit 3', probe],
                         probe_output(probe, 75000), 3, output_nonblocking=True,
                         first_read_after=0.5),
        # A short command in the terminal's own mode.
        "short": Workload(["sh", "-c", "echo hi; exit 3"], b"hi\r\n", 3),
        # A megabyte into a standard output that may refuse it.
        "mb": Workload([probe, str(1 * MiB), "0", "65536", "0"], probe_output(probe, 1 * MiB), 0),
        "true": Workload(["true"], b"", 0),
        # Output that starts only after termrelay's first passes are done
        # (a stop then holds nothing back that would wake termrelay).
        "late": Workload(["sh", "-c", 'sleep 0.3; exec "$0" 1048576 0 65536 0', probe],
                         probe_output(probe, 1 * MiB), 0),
        # A silent command that ends soon, while input stays open: only its
        # end can wake the relay.
        "silent": Workload(["sleep", "0.2"], b"", 0, input_open=True),
    }


@dataclasses.dataclass
class RelayCase:
    workload: str
    fault: str = None         # strace's inject expression, or none
    stdout_path: str = None   # standard output is this file, not a pipe
    # For the faults nothing survives: the whole of standard error after the
    # PID line, and the status. Output is then not checked.
    error_line: bytes = None
    status: int = None
    bound: float = BOUND      # how long a run may take

    @property
    def name(self):
        target = f" >{self.stdout_path}" if self.stdout_path else ""
        return f"{self.workload}{target} {self.fault or '(no fault)'}"


NO_SPACE = b"termrelay: write: No space left on device\n"
# Standard output's reader gone without a SIGPIPE (a Mac's F_SETNOSIGPIPE):
# termrelay ends by SIGPIPE all the same, with nothing more on standard error.
BROKEN_PIPE = -signal.SIGPIPE

RELAY_CASES = [
    RelayCase("out", "read:error=EINTR:when=2+2"),
    RelayCase("out", "read:error=EAGAIN:when=3+5"),
    RelayCase("out", "write:error=EINTR:when=2+2"),
    RelayCase("out", "write:error=EAGAIN:when=3+5"),
    RelayCase("out", "ppoll:error=EINTR:when=2+2"),
    RelayCase("out", "ppoll:error=EAGAIN:when=5+40"),
    RelayCase("out", "read:signal=SIGCHLD:when=3+7"),
    RelayCase("frames", "read:error=EINTR:when=3+5"),
    RelayCase("frames", "read:error=EAGAIN:when=2+2"),
    RelayCase("frames", "write:error=EAGAIN:when=2+2"),
    RelayCase("frames", "ppoll:signal=SIGWINCH:when=2+3"),
    RelayCase("both", "read:error=EAGAIN:when=2+2"),
    RelayCase("both", "write:error=EINTR:when=3+5"),
    RelayCase("both", "ppoll:error=EINTR:when=1..3"),
    RelayCase("both", "read:delay_enter=1000:when=2+10"),
    RelayCase("slow", "write:error=EAGAIN:when=2+2"),
    RelayCase("slow", "write:signal=SIGCHLD:when=2+5"),
    RelayCase("slow", "ppoll:delay_enter=500:when=1+3"),
    RelayCase("held", "read:error=EAGAIN:when=2+2"),
    RelayCase("held", "read:error=EINTR:when=2+2"),
    RelayCase("held", "write:error=EAGAIN:when=2+3"),
    RelayCase("held", "waitid:error=EINTR:when=1..3"),
    RelayCase("held", "wait4:error=EINTR:when=1"),
    RelayCase("short", "waitid:error=EINTR:when=2"),
    RelayCase("short", "waitid:signal=SIGCHLD:when=1"),
    RelayCase("short", "wait4:signal=SIGCHLD:when=1"),
    # The command ends while termrelay's first look at it is on its way
    # back: the end must still wake the wait that follows.
    RelayCase("silent", "waitid:delay_exit=700000:when=1", bound=QUICK),
    # The PID line must arrive whole even when standard error is full at first.
    RelayCase("true", "write:error=EAGAIN:when=1"),
    # ... and when the wait for room fails for a moment too (macOS's pselect).
    RelayCase("true", "write,ppoll:error=EAGAIN:when=1"),
    # Standard output failing for good ends termrelay with one line, status 1.
    RelayCase("short", None, stdout_path="/dev/full", error_line=NO_SPACE, status=1),
    RelayCase("mb", "write:error=ENOSPC:when=4", error_line=NO_SPACE, status=1),
    RelayCase("mb", "write:error=EPIPE:when=4", error_line=b"", status=BROKEN_PIPE),
    RelayCase("mb", "write:error=ECONNRESET:when=4", error_line=b"", status=BROKEN_PIPE),
    RelayCase("mb", "write:error=ENOTCONN:when=4", error_line=b"", status=BROKEN_PIPE),
    RelayCase("mb", "write:error=ECONNREFUSED:when=4", error_line=b"", status=BROKEN_PIPE),
    RelayCase("mb", "write:error=EDESTADDRREQ:when=4", error_line=b"", status=BROKEN_PIPE),
]

# The restart of the terminal's output once input has ended (standard input
# is /dev/null): on Linux the 9th and 10th ioctl calls, after openpty's seven
# and packet mode, stop and restart the output. A TCOON that fails must not
# leave the output stopped by the TCOOFF before it, nor may the restarts
# after the stop that this TCOOFF reports: EINTR is tried again at once, any
# other error at a later pass, which comes within a second even when nothing
# else happens ("late").
RELAY_CASES += [
    RelayCase("out", "ioctl:error=EINTR:when=10..12"),
    RelayCase("late", "ioctl:error=EIO:when=10..12"),
]


def run_relay(relay, w, case, trace_file):
    argv = strace(case.fault, trace_file) + [relay, "80", "24", ""] + w.command
    out_r, out_w = os.pipe()
    err_r, err_w = os.pipe()
    piped = w.input is not None or w.input_open
    in_r, in_w = os.pipe() if piped else (os.open(os.devnull, os.O_RDONLY), -1)
    stdout = out_w
    if case.stdout_path:
        stdout = os.open(case.stdout_path, os.O_WRONLY)
    # The pipe's open file is termrelay's: the flag set here is its.
    os.set_blocking(out_w, not w.output_nonblocking)
    start = time.monotonic()
    # In a process group of its own, strace and termrelay alike: a fault that
    # signals termrelay's group reaches neither this script nor the runner.
    proc = subprocess.Popen(argv, stdin=in_r, stdout=stdout, stderr=err_w, process_group=0)
    for fd in {in_r, out_w, err_w, stdout}:
        os.close(fd)
    for fd in (out_r, err_r) + ((in_w,) if in_w >= 0 else ()):
        os.set_blocking(fd, False)

    o = Outcome()
    pending = memoryview(w.input) if w.input is not None else None
    open_fds = {out_r, err_r}
    deadline = start + case.bound
    reading_from = start + w.first_read_after
    while open_fds:
        now = time.monotonic()
        if now >= deadline:
            break
        readers = [fd for fd in open_fds if fd != out_r or now >= reading_from]
        writers = []
        if pending is not None and w.wait_for in o.out:
            if len(pending) == 0:
                os.close(in_w)
                pending = None
            else:
                writers = [in_w]
        left = min(deadline, reading_from if now < reading_from else deadline) - now
        r, wr, _ = select.select(readers, writers, [], max(left, 0.001))
        if wr:
            try:
                pending = pending[os.write(in_w, pending[:1 << 16]):]
            except BlockingIOError:
                pass
            except BrokenPipeError:
                pending = memoryview(b"")
        for fd in r:
            data = os.read(fd, w.read_chunk if fd == out_r else 1 << 16)
            if not data:
                open_fds.discard(fd)
            elif fd == out_r:
                o.out += data
                if w.read_pause:
                    time.sleep(w.read_pause)
            else:
                o.err += data
    # Its output still open at the deadline: termrelay has hung, even if
    # the close that follows ends it (its reader gone, by SIGPIPE).
    hung = bool(open_fds)
    for fd in [out_r, err_r] + ([in_w] if pending is not None or w.input_open else []):
        os.close(fd)
    try:
        code = proc.wait(timeout=max(deadline - time.monotonic(), 0.1))
        o.status = None if hung else code
    except subprocess.TimeoutExpired:
        o.status = None
    o.seconds = time.monotonic() - start
    if o.status is None:
        # The command first (it leads a session of its own), then the rest.
        m = re.match(rb"PID=(\d+)\n", o.err)
        if m:
            kill_quietly(int(m.group(1)), signal.SIGKILL)
        kill_quietly(proc.pid, signal.SIGKILL, group=True)
        proc.wait()
    return o


def check_relay(w, case, o):
    """What went wrong, as (kind, text): kinds are hang, status, lost, bytes,
    stderr. Empty when all is well."""
    wrong = []
    if o.status is None:
        wrong.append(("hang", f"still running after {case.bound:.0f} s"))
        return wrong
    status = case.status if case.status is not None else w.status
    if o.status != status:
        wrong.append(("status", f"status {o.status}, expected {status}"))
    if case.error_line is not None:
        if not re.fullmatch(rb"PID=\d+\n" + re.escape(case.error_line), o.err):
            wrong.append(("stderr", f"standard error {o.err!r}, expected the PID line and "
                                    f"{case.error_line!r}"))
        return wrong
    if not re.fullmatch(rb"PID=\d+\n", o.err):
        wrong.append(("stderr", f"standard error {o.err[:200]!r}, expected the PID line alone"))
    if hashlib.sha256(o.out).digest() != hashlib.sha256(w.expected).digest():
        at = next((i for i, (a, b) in enumerate(zip(o.out, w.expected)) if a != b),
                  min(len(o.out), len(w.expected)))
        kind = "lost" if len(o.out) < len(w.expected) else "bytes"
        wrong.append((kind, f"{len(o.out)} bytes out, expected {len(w.expected)}; "
                            f"first difference at byte {at}"))
    return wrong


# ---------------------------------------------------------------------------
# The launcher

SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT]


@dataclasses.dataclass
class LauncherCase:
    fault: str = None
    host: str = "probe"       # probe, missing, not-executable
    ending: str = "exit 7"    # the host's last script line
    status: int = 7
    error_line: str = ""      # all of standard error; {host} is the host's path
    bound: float = BOUND      # how long a run may take

    @property
    def name(self):
        return f"host {self.host} ({self.ending}) {self.fault or '(no fault)'}"


START_FAILED = "launcher: start failed: fork/exec {host}: "

LAUNCHER_CASES = [
    LauncherCase("waitid:error=EINTR:when=1"),
    LauncherCase("waitid:error=EINTR:when=1..3", ending="exit 42", status=42),
    LauncherCase("wait4:error=EINTR:when=1", ending="exit 0", status=0),
    LauncherCase("wait4:error=EINTR:when=1", ending="die 9", status=255),
    LauncherCase("waitid:signal=SIGCHLD:when=1"),
    LauncherCase("waitid:signal=SIGWINCH:when=1..2", ending="exit 3", status=3),
    LauncherCase("rt_sigtimedwait:error=EINTR:when=1..3"),
    LauncherCase("rt_sigtimedwait:signal=SIGCHLD:when=2+2"),
    LauncherCase("waitid:delay_enter=20000:when=1", ending="die 15", status=255),
    # The host cannot be started.
    LauncherCase(None, host="not-executable", status=1,
                 error_line=START_FAILED + "permission denied\n"),
    LauncherCase("execve:error=EACCES:when=1", status=1,
                 error_line=START_FAILED + "permission denied\n"),
    LauncherCase("execve:error=ENOEXEC:when=1", status=1,
                 error_line=START_FAILED + "exec format error\n"),
    # The failure line must arrive even when standard error is full at first.
    LauncherCase("write:error=EAGAIN:when=1", host="missing", status=1, bound=QUICK,
                 error_line="launcher: {host} not found: stat {host}: no such file or directory\n"),
    # ... and when the wait for room fails for a moment too (macOS's select
    # when it cannot allocate; glibc's select is pselect6 on Linux).
    LauncherCase("write,select,pselect6:error=EAGAIN:when=1", host="missing", status=1,
                 bound=QUICK,
                 error_line="launcher: {host} not found: stat {host}: no such file or directory\n"),
]


def await_line(fd, buf, pattern, deadline):
    """Reads fd into buf (a bytearray) until a whole line matches pattern;
    the match, or None at the deadline."""
    while True:
        m = re.search(pattern, bytes(buf), re.M)
        if m:
            return m
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        r, _, _ = select.select([fd], [], [], left)
        if r:
            buf += os.read(fd, 4096)


def run_launcher(stage, launcher_bin, probe_bin, case):
    shutil.rmtree(stage, ignore_errors=True)
    os.makedirs(os.path.join(stage, "MacOS"))
    helpers = os.path.join(stage, "Helpers")
    os.makedirs(helpers)
    launcher = os.path.join(stage, "MacOS", "morvane-launcher")
    host = os.path.join(helpers, "morvane-host")
    shutil.copy(launcher_bin, launcher)
    if case.host != "missing":
        shutil.copy(probe_bin, host)
    if case.host == "not-executable":
        os.chmod(host, 0o644)
    script = [f"catch {int(s)}" for s in SIGNALS] + ["ready"]
    script += [f"await {int(s)}" for s in SIGNALS] + [case.ending]
    with open(os.path.join(helpers, "probe-script"), "w") as f:
        f.write("\n".join(script) + "\n")
    events_path = os.path.join(helpers, "probe-events")
    os.mkfifo(events_path)
    # Read end first, so the host's non-blocking open finds a reader; a
    # write end of our own, so the FIFO never reads as ended meanwhile.
    events = os.open(events_path, os.O_RDONLY | os.O_NONBLOCK)
    events_keep = os.open(events_path, os.O_WRONLY)

    err_r, err_w = os.pipe()
    start = time.monotonic()
    deadline = start + case.bound
    argv = strace(case.fault, os.path.join(stage, "trace"), follow=True) + [launcher]
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=err_w, stderr=err_w,
                            process_group=0)
    os.close(err_w)
    o = Outcome()
    missed = ""  # what never came, if anything
    if not case.error_line:
        # Each relayed signal in turn, once the host has said it caught the
        # one before: a handshake, so that no two can merge.
        got = bytearray()
        ready = await_line(events, got, rb"^ready \d+\n", deadline)
        launcher_pid = None
        if ready:
            report = open(os.path.join(helpers, "probe-report"), "rb").read()
            launcher_pid = int(re.search(rb"^ppid (\d+)$", report, re.M).group(1))
        for s in SIGNALS if launcher_pid is not None else []:
            kill_quietly(launcher_pid, s)
            wait_until = min(deadline, time.monotonic() + SIGNAL_WAIT)
            if not await_line(events, got, rb"^signal %d\n" % s, wait_until):
                missed = f"{s.name} did not reach the host (the rest were not sent)"
                break
        if launcher_pid is None:
            missed = "the host never said it was ready"
        if missed:
            # The host waits for what never came: no need to wait for it.
            kill_quietly(proc.pid, signal.SIGKILL, group=True)
    try:
        o.status = proc.wait(timeout=max(deadline - time.monotonic(), 0.1))
    except subprocess.TimeoutExpired:
        kill_quietly(proc.pid, signal.SIGKILL, group=True)
        proc.wait()
    o.seconds = time.monotonic() - start
    os.set_blocking(err_r, False)
    try:
        o.err = os.read(err_r, 1 << 16) or b""
    except BlockingIOError:
        pass
    for fd in (err_r, events, events_keep):
        os.close(fd)
    return o, missed, host


def check_launcher(case, o, missed, host):
    wrong = []
    if missed:
        wrong.append(("signal", missed))
        return wrong
    if o.status is None:
        wrong.append(("hang", f"still running after {case.bound:.0f} s"))
        return wrong
    if o.status != case.status:
        wrong.append(("status", f"status {o.status}, expected {case.status}"))
    expected = case.error_line.format(host=host).encode()
    if o.err != expected:
        wrong.append(("stderr", f"standard error {o.err!r}, expected {expected!r}"))
    return wrong


# ---------------------------------------------------------------------------
# The runner


def main():
    which = sys.argv[1] if len(sys.argv) == 2 else ""
    if which not in ("termrelay", "launcher"):
        sys.exit(__doc__)
    if subprocess.run(["strace", "-V"], stdout=subprocess.DEVNULL).returncode != 0:
        sys.exit("faults_test: strace does not run")
    runs = int(os.environ.get("FAULTS_RUNS", "2"))
    only = os.environ.get("FAULTS_ONLY", "")
    scratch = tempfile.mkdtemp(prefix="faults-")
    if which == "termrelay":
        relay = env("TERMRELAY_BIN")
        workloads = relay_workloads(env("STREAM_PROBE_BIN"))
        cases = RELAY_CASES

        def one(case):
            w = workloads[case.workload]
            o = run_relay(relay, w, case, os.path.join(scratch, "trace"))
            wrong = check_relay(w, case, o)
            ended = o.status is not None and case.error_line is None
            lost = max(len(w.expected) - len(o.out), 0) if ended else 0
            return o, wrong, lost
    else:
        launcher, probe = env("MORVANE_LAUNCHER_BIN"), env("MORVANE_PROBE_HOST_BIN")

        def one(case):
            o, missed, host = run_launcher(os.path.join(scratch, "stage"), launcher, probe, case)
            return o, check_launcher(case, o, missed, host), 0

        cases = LAUNCHER_CASES
    cases = [c for c in cases if only in c.name]

    totals = {"runs": 0, "failed": 0, "lost": 0, "hang": 0, "status": 0, "other": 0}
    budget_end = time.monotonic() + BUDGET
    for case in cases:
        for run in range(runs):
            if time.monotonic() > budget_end:
                print(f"{which}: {case.name} [run {run + 1}]: FAIL not run, "
                      f"the table's {BUDGET:.0f} s are spent", flush=True)
                totals["failed"] += 1
                break
            o, wrong, lost = one(case)
            kinds = {k for k, _ in wrong}
            totals["runs"] += 1
            totals["failed"] += bool(wrong)
            totals["lost"] += lost
            totals["hang"] += "hang" in kinds
            totals["status"] += "status" in kinds
            totals["other"] += bool(kinds - {"hang", "status", "lost"})
            verdict = "ok" if not wrong else "FAIL " + "; ".join(t for _, t in wrong)
            print(f"{which}: {case.name} [run {run + 1}] {o.seconds:.1f} s: {verdict}", flush=True)
            if "hang" in kinds:
                break  # each further run would only cost the bound again
    shutil.rmtree(scratch, ignore_errors=True)
    print(f"{which} faults: {len(cases)} cases x {runs} runs ({totals['runs']} made), "
          f"{totals['failed']} failed: "
          f"{totals['lost']} bytes lost, {totals['hang']} hangs, "
          f"{totals['status']} wrong statuses, {totals['other']} other wrong results")
    return 1 if totals["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
