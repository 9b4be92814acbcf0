// The relay between termrelay's standard input and output and the terminal.
#pragma once

#include "terminal.h"

namespace termrelay {

// Relays until the terminal ends, or until standard input has ended, the
// command has ended and the output that the terminal held then has been
// relayed. Neither side blocks the other: input the terminal cannot take
// waits (and standard input is not read meanwhile), output standard output
// cannot take waits (and the master is not read meanwhile).
//
// Once the command has ended, input no longer waits: what the terminal does
// not take at once is dropped, as it is when the terminal ends, and standard
// input is read on to its end. Otherwise its end would go unseen while input
// waited for a terminal that a background process holds but never reads,
// and termrelay would wait for that process.
//
// Standard input counts as closed once it has ended, or once its writer
// has gone while input waits for the terminal (see readiness.h for where
// that can be told): from then on termrelay restarts the terminal's output
// whenever it stops, as nobody is left to type the start key, and the rest
// of the input still goes on as the terminal takes it.
//
// When the command's end is seen, what the terminal holds is bounded
// (`drainLeft`): its count plus what it may hold uncounted. After that many
// bytes termrelay stops, so that a background process that keeps writing
// cannot keep it alive. Short of that, once standard input has ended it
// stops when the terminal ends, or when a look finds nothing to read while
// another process still holds the terminal (a hang-up, where the wait
// reports one, means the rest is still on its way: a read may find the
// terminal empty for a moment while the kernel moves the command's last
// output to it).
void relay(Child& child);

} // namespace termrelay
