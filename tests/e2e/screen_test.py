#!/usr/bin/python3
"""Real interactive programs through termrelay, checked on a rendered screen.

Usage: screen_test.py TERMRELAY CASE

Starts termrelay on a real program from the system (an interactive bash,
the pager less, the editor vim-tiny), drives it as a terminal front end
would (keystrokes and resize frames on termrelay's standard input), renders
termrelay's standard output with pyte, a headless terminal emulator, and
checks what a person would see. Every wait has a deadline; whatever is left
running at the end is killed.
"""

import errno
import os
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

import pyte

WAIT = 15.0  # seconds any one expected screen may take to appear
PROMPT = "e2e$ "


class Failure(Exception):
    pass


class Screen(pyte.Screen):
    # vim resets xterm's key-modifier setting with CSI ? 4 m, a private SGR
    # on which pyte 0.8.0 raises TypeError: it draws nothing. (The setting
    # itself, CSI > 4 ; 2 m, pyte takes as a plain SGR, dropping the '>'.)
    def select_graphic_rendition(self, *attrs, private=False):
        if not private:
            super().select_graphic_rendition(*attrs)


def frame(cols, rows):
    return b"\xff\x01" + struct.pack(">HH", cols, rows)


class Session:
    """One termrelay run, its pipes, and the screen its output draws."""

    def __init__(self, termrelay, argv, cols, rows, cwd, env):
        self.screen = Screen(cols, rows)
        self.stream = pyte.ByteStream(self.screen)
        self.rendering = True
        self.output = bytearray()
        self.proc = subprocess.Popen(
            [termrelay, str(cols), str(rows), cwd] + argv,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=env, start_new_session=True)
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            os.set_blocking(f.fileno(), False)
        self.child = self._read_pid_line()

    def _read_pid_line(self):
        line = b""
        deadline = time.monotonic() + WAIT
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stderr], [], [], left)[0]:
                raise Failure("no PID line from termrelay")
            chunk = os.read(self.proc.stderr.fileno(), 1)
            if not chunk:
                raise Failure("termrelay closed stderr before the PID line: %r" % line)
            line += chunk
        if not line.startswith(b"PID="):
            raise Failure("unexpected first line on stderr: %r" % line)
        return int(line[4:])

    def _take_output(self):
        """Reads what is there; returns False at the end of the output."""
        try:
            data = os.read(self.proc.stdout.fileno(), 65536)
        except BlockingIOError:
            return True
        if not data:
            return False
        self.output += data
        if self.rendering:
            self.stream.feed(data)
        return True

    def send(self, data, deadline=WAIT):
        """Writes all of data, draining the output meanwhile so that an echo
        can never make the test and the relay wait for each other."""
        end = time.monotonic() + deadline
        view = memoryview(data)
        while view:
            left = end - time.monotonic()
            if left <= 0:
                raise Failure("termrelay took only %d of %d bytes of input"
                              % (len(data) - len(view), len(data)))
            readable, writable, _ = select.select([self.proc.stdout], [self.proc.stdin], [], left)
            if readable:
                self._take_output()
            if writable:
                try:
                    n = os.write(self.proc.stdin.fileno(), view[:65536])
                    view = view[n:]
                except BlockingIOError:
                    pass

    def resize(self, cols, rows):
        self.send(frame(cols, rows))
        self.screen.resize(rows, cols)

    def text(self):
        return "\n".join(line.rstrip() for line in self.screen.display)

    def wait_for(self, what, predicate, deadline=WAIT):
        end = time.monotonic() + deadline
        while not predicate(self):
            left = end - time.monotonic()
            if left <= 0:
                raise Failure("timed out waiting for %s; the screen:\n%s" % (what, self.text()))
            if select.select([self.proc.stdout], [], [], min(left, 0.5))[0]:
                if not self._take_output():
                    if predicate(self):
                        return
                    raise Failure("output ended while waiting for %s; the screen:\n%s"
                                  % (what, self.text()))

    def wait_text(self, text, deadline=WAIT):
        self.wait_for(repr(text), lambda s: text in s.text(), deadline)

    def finish(self, deadline=WAIT):
        """Drains the output to its end and returns termrelay's exit status."""
        end = time.monotonic() + deadline
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise Failure("termrelay's output did not end; the screen:\n%s" % self.text())
            if select.select([self.proc.stdout], [], [], left)[0] and not self._take_output():
                break
        try:
            return self.proc.wait(max(end - time.monotonic(), 0.1))
        except subprocess.TimeoutExpired:
            raise Failure("termrelay did not exit after its output ended")

    def session_members(self):
        """Processes of the command's session (jobs the shell started)."""
        members = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open("/proc/%s/stat" % entry) as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                    if int(fields[3]) == self.child:
                        members.append(int(entry))
                except (OSError, ValueError, IndexError):
                    pass
        return members

    def kill(self):
        for pid in self.session_members() + [self.child, self.proc.pid]:
            try:
                os.kill(pid, signal.SIGKILL)
            except (ProcessLookupError, TypeError):
                pass
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            pass


def environment(home):
    return {
        "PATH": "/usr/local/bin:/usr/bin:/bin",
        "HOME": home,
        "TERM": "xterm",
        "LANG": "C.UTF-8",
        "LESSHISTFILE": "-",
    }


def bash(termrelay, home, cols=80, rows=24):
    env = environment(home)
    env["PS1"] = PROMPT
    env["HISTFILE"] = "/dev/null"
    s = Session(termrelay, ["bash", "--norc", "--noprofile", "-i"], cols, rows, home, env)
    s.wait_text(PROMPT.rstrip())
    return s


def last_prompt_line(s):
    lines = [line for line in s.text().split("\n") if line.strip()]
    return lines[-1] if lines else ""


def wait_foreground(s, name, deadline=WAIT):
    """Waits until a process called name leads the terminal's foreground
    process group: before that, Ctrl-C would reach the shell instead."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            with open("/proc/%d/stat" % s.child) as f:
                tpgid = int(f.read().rsplit(")", 1)[1].split()[5])
            with open("/proc/%d/comm" % tpgid) as f:
                if f.read().strip() == name:
                    return
        except (OSError, ValueError, IndexError):
            pass
        time.sleep(0.01)
    raise Failure("%s never ran in the foreground; the screen:\n%s" % (name, s.text()))


# ---- cases ---------------------------------------------------------------

def case_command(termrelay, home):
    """The prompt, a typed command and its output, then Ctrl-D at the prompt
    ends bash and termrelay passes its status on."""
    s = bash(termrelay, home)
    try:
        s.send(b"echo sum=$((6*7)); (exit 3)\r")
        s.wait_text("sum=42")
        s.wait_for("a fresh prompt", lambda s: last_prompt_line(s) == PROMPT.rstrip())
        s.send(b"\x04")
        status = s.finish()
        if status != 3:
            raise Failure("termrelay exited with %d, bash's last status was 3" % status)
    finally:
        s.kill()


def case_ctrl_c(termrelay, home):
    """Ctrl-C interrupts a running command and bash gives the prompt back;
    at a prompt with a half-typed line it discards that line."""
    s = bash(termrelay, home)
    try:
        s.send(b"sleep 60; echo not-interrupted\r")
        wait_foreground(s, "sleep")
        s.send(b"\x03")
        # Two writers, in no fixed order: the terminal echoes ^C only after
        # it has sent SIGINT, and bash, woken by the end of sleep, prints its
        # new prompt on its own. The echo may land after the prompt (the line
        # then reads "e2e$ ^C"), or not at all if readline has turned echo
        # off by the time the terminal gets to it.
        s.wait_for("the prompt after Ctrl-C",
                   lambda s: s.text().count(PROMPT.rstrip()) >= 2
                   and last_prompt_line(s) in (PROMPT.rstrip(), PROMPT + "^C"))
        s.send(b"echo status=$?\r")
        s.wait_text("status=130")
        s.send(b"echo half-typed-line")
        s.wait_text("e2e$ echo half-typed-line")
        s.send(b"\x03")
        s.wait_for("a new prompt after Ctrl-C", lambda s: s.text().count(PROMPT.rstrip()) >= 4)
        s.send(b"echo after=ok\r")
        s.wait_text("after=ok")
        shown = s.text().split("\n")
        if "not-interrupted" in shown or "half-typed-line" in shown:
            raise Failure("Ctrl-C did not stop the command:\n" + s.text())
        s.send(b"exit 0\r")
        if s.finish() != 0:
            raise Failure("termrelay did not exit with 0 after bash's exit 0")
    finally:
        s.kill()


def case_resize(termrelay, home):
    """A resize frame reaches the terminal: the shell's size query sees the
    new size, and bash's own notion of the width follows (checkwinsize)."""
    s = bash(termrelay, home)
    try:
        s.send(b"stty size\r")
        s.wait_text("24 80")
        s.resize(132, 40)
        s.send(b"stty size\r")
        s.wait_text("40 132")
        s.send(b"echo cols=$COLUMNS\r")
        s.wait_text("cols=132")
        # A frame split across two writes. The first part ends a typed
        # command line: its echo shows that the relay has read that write on
        # its own before the rest is written.
        whole = frame(100, 30)
        s.send(b"echo split; stty size" + whole[:3])
        s.wait_text("e2e$ echo split; stty size")
        s.send(whole[3:] + b"\r")
        s.screen.resize(30, 100)
        s.wait_text("split\n30 100")
        s.send(b"exit\r")
        s.finish()
    finally:
        s.kill()


def case_paste(termrelay, home):
    """Large pastes: a 20000-character command line into bash's line editor,
    echoed as it arrives (so its output flows back while the input is
    pushed), and 4 MiB of lines into cat; every byte arrives once and in
    order."""
    lines = b"".join(b"%07d %s\n" % (i, b"abcdefghijklmnopqrstuvwxyz0123456789" * 2)
                     for i in range(52000))
    s = bash(termrelay, home)
    try:
        s.send(b"echo " + b"0123456789" * 2000 + b" | wc -c\r", deadline=60)
        s.wait_text("\n20001\n", deadline=60)
        s.send(b"stty -echo; cat > pasted.txt; stty echo; wc -c < pasted.txt\r")
        s.wait_text("wc -c < pasted.txt")
        s.rendering = False  # the paste is not echoed; keep pyte out of the hot path
        s.send(lines, deadline=120)
        s.send(b"\x04")
        s.rendering = True
        s.wait_text(str(len(lines)), deadline=60)
        with open(os.path.join(home, "pasted.txt"), "rb") as f:
            if f.read() != lines:
                raise Failure("the pasted file differs from the paste")
        s.send(b"exit\r")
        s.finish()
    finally:
        s.kill()


def case_pager(termrelay, home):
    """less fills the screen, asks the terminal for its size again after a
    resize frame and redraws to the new size, and quits on q."""
    with open(os.path.join(home, "numbers.txt"), "w") as f:
        f.writelines("line %03d\n" % i for i in range(1, 201))
    env = environment(home)
    s = Session(termrelay, ["less", "numbers.txt"], 80, 24, home, env)
    try:
        s.wait_text("line 023")
        if "line 024" in s.text():
            raise Failure("less showed more lines than 24 rows hold:\n" + s.text())
        s.wait_for("less's prompt", lambda s: "numbers.txt" in s.screen.display[23])
        s.resize(80, 40)
        # A SIGWINCH that reaches less while it is still writing is only
        # looked at with the next key; "g" (already at the top) is that key.
        # The relay applies the frame before it passes the key on.
        s.send(b"g")
        s.wait_text("line 039")
        s.send(b"G")
        s.wait_text("line 200")
        s.send(b"q")
        if s.finish() != 0:
            raise Failure("less did not exit with 0")
    finally:
        s.kill()


def case_editor(termrelay, home):
    """vim-tiny: insert text, see it on the screen, resize (the status line
    moves to the new last row), write the file and quit."""
    env = environment(home)
    s = Session(termrelay, ["vim.tiny", "-u", "NONE", "-i", "NONE", "-N", "notes.txt"],
                80, 24, home, env)
    try:
        s.wait_text("notes.txt")
        s.send(b"ihello from the relay\x1b")
        s.wait_text("hello from the relay")
        s.resize(100, 30)
        # vim takes the window change at its own pace, at the latest with
        # the next key (Escape, a no-op in normal mode): wait for its redraw
        # at the new size before asking it what it thinks the size is.
        s.send(b"\x1b")
        s.wait_for("vim's redraw down to the new last rows",
                   lambda s: s.screen.display[28].startswith("~"))
        s.send(b":set lines?\r")
        s.wait_for("the new height on vim's new last row",
                   lambda s: "lines=30" in s.screen.display[29])
        s.send(b":set columns?\r")
        s.wait_for("the new width on vim's new last row",
                   lambda s: "columns=100" in s.screen.display[29])
        s.send(b":wq\r")
        if s.finish() != 0:
            raise Failure("vim did not exit with 0")
        with open(os.path.join(home, "notes.txt")) as f:
            if f.read() != "hello from the relay\n":
                raise Failure("vim wrote something else")
    finally:
        s.kill()


CASES = {
    "command": case_command,
    "ctrl-c": case_ctrl_c,
    "resize": case_resize,
    "paste": case_paste,
    "pager": case_pager,
    "editor": case_editor,
}


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in CASES:
        sys.exit("usage: screen_test.py TERMRELAY {%s}" % ",".join(CASES))
    termrelay = os.path.abspath(sys.argv[1])
    home = tempfile.mkdtemp(prefix="e2e-")
    try:
        CASES[sys.argv[2]](termrelay, home)
    except Failure as e:
        print("FAIL %s: %s" % (sys.argv[2], e))
        sys.exit(1)
    finally:
        shutil.rmtree(home, ignore_errors=True)
    print("PASS %s" % sys.argv[2])


if __name__ == "__main__":
    main()
