// Drives the guide's quick-start module (terminal.js, beside this file) as
// an application would, in one of two cases:
//
//   node quickstart_session.js shrink   an interactive bash; in it the editor
//       vi on notes.txt, "xyz" pasted into it, the window shrunk to 60 by
//       15, and the rendered screen written to standard output as JSON once
//       vi has drawn it at that size; vi quits, the shell reads the
//       terminal's answer to a cursor-position query, and the driver exits
//       with bash's status (3)
//   node quickstart_session.js flood SECONDS   a command that reads nothing
//       and asks the terminal for its cursor position and its attributes
//       without end; the driver's peak resident memory (VmHWM, KiB) goes to
//       standard output after a fifth of SECONDS and after SECONDS, the
//       panel is closed, and the driver exits with 0
//
// termrelay's path comes from TERMRELAY_BIN; every wait is bounded, and a
// failure is one line "driver: ..." on standard error and status 1.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { Terminal } = require('@xterm/headless');
const { openTerminal, screenLines, paste } = require(path.join(__dirname, 'terminal.js'));

const WAIT = 15000;

function fail(message) {
  console.error(`driver: ${message}`);
  process.exit(1);
}

// Resolves once predicate(lines) holds on the rendered screen.
function screenShows(term, what, predicate) {
  return new Promise((resolve) => {
    const started = Date.now();
    const look = () => {
      if (predicate(screenLines(term))) return resolve();
      if (Date.now() - started > WAIT) {
        fail(`waiting for ${what}; the screen:\n${screenLines(term).join('\n')}`);
      }
      setTimeout(look, 20);
    };
    look();
  });
}

function peakMemoryKiB() {
  const status = fs.readFileSync('/proc/self/status', 'utf8');
  return Number(/^VmHWM:\s*(\d+)/m.exec(status)[1]);
}

async function shrink(termrelay) {
  const term = new Terminal({ cols: 80, rows: 24, allowProposedApi: true });
  const session = openTerminal(termrelay, term, ['bash', '--norc', '--noprofile', '-i'],
    process.cwd());
  console.error(`driver: the command's process id is ${await session.pid}`);
  await screenShows(term, "bash's prompt", (lines) => lines.some((l) => l.startsWith('qs$')));
  term.input('vi -i NONE notes.txt\r'); // -i NONE: no cursor kept from an earlier run
  await screenShows(term, "vi's first screen", (lines) => lines[0].startsWith('0123456789'));
  // A paste: inserted as text, where vi's normal mode would take x, y and
  // z as commands.
  paste(term, 'xyz');
  await screenShows(term, 'the paste', (lines) => lines[0].startsWith('xyz0123'));
  term.resize(60, 15);
  // vi looks at a window change at the latest with the next key: Ctrl-L,
  // which redraws the screen.
  term.input('\x0c');
  // Redrawn: lines cut at 60, the ruler on row 15, the key gone from it.
  await screenShows(term, "vi's screen at 60 by 15", (lines) => lines.length === 15
    && lines[0].length === 60 && lines[14].endsWith('All') && !lines[14].includes('^'));
  console.log(JSON.stringify(screenLines(term)));
  term.input(':q!\r');
  await screenShows(term, "bash's prompt after vi", (lines) => lines.includes('qs$'));
  // The terminal's answer to a query, read by the shell: the emulator's.
  term.input("stty -echo; printf '\\033[6n'; read -r -d R answer; stty echo; echo \"answer=${answer#*[}\"\r");
  await screenShows(term, 'the cursor position, as the shell read it',
    (lines) => lines.some((l) => /^answer=\d+;1$/.test(l)));
  term.input('exit 3\r');
  const { code, signal } = await session.ended;
  if (signal) fail(`termrelay was killed by ${signal}`);
  process.exitCode = code;
}

async function flood(termrelay, seconds) {
  const term = new Terminal({ cols: 80, rows: 24, allowProposedApi: true });
  const program = "stty raw -echo; while :; do printf '\\033[6n\\033[c'; done";
  const session = openTerminal(termrelay, term, ['sh', '-c', program], process.cwd());
  console.error(`driver: the command's process id is ${await session.pid}`);
  for (const share of [0.2, 0.8]) { // the peak early on, and at the end
    await new Promise((resolve) => setTimeout(resolve, share * seconds * 1000));
    console.log(peakMemoryKiB());
  }
  session.close();
  const { signal } = await session.ended;
  if (signal !== 'SIGHUP') fail(`termrelay ended by ${signal}, not by the SIGHUP of close()`);
}

const termrelay = process.env.TERMRELAY_BIN || fail('set TERMRELAY_BIN');
const [mode, seconds] = process.argv.slice(2);
const run = mode === 'shrink' ? shrink(termrelay) : mode === 'flood' ? flood(termrelay, Number(seconds))
  : fail('usage: quickstart_session.js shrink | flood SECONDS');
run.catch((err) => fail(err.message));
