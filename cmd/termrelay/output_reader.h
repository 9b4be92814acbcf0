// The watch on standard output's reader: how termrelay notices that the
// driver reading its output has gone, even while the command is idle, and
// then ends by SIGPIPE so that the terminal hangs up on the command.
#pragma once

#include <ctime>

namespace termrelay {

// Whether standard output can tell that its reader has gone before anything
// is written to it. The write end of a pipe reads as readable only then
// (Linux reports an error condition, macOS the pipe's end of file); a socket
// reads as readable at its peer's end, or when its peer sent data. A
// terminal or a file reads as readable for reasons of its own, and a pipe
// open for reading too holds what termrelay wrote itself: neither is
// watched, and their reader's departure shows only at the next write.
enum class ReaderWatch { None, Pipe, Socket };

// The watch on standard output's reader: what standard output is, whether
// its readability still tells anything, and whether the watch waits for
// standard input to be read first. Where a socket's readability cannot tell
// (paused, or not watched after its peer's half-close), a probe asks about
// once a second instead; nextProbe is when, {0, 0} outside that state.
struct OutputReader {
    ReaderWatch kind;
    bool watching;
    bool paused;
    timespec nextProbe;
};

// How standard output (descriptor fd) can be watched.
ReaderWatch readerWatchFor(int fd);

// Whether err, from a write or send to standard output, says that its
// reader has gone: then termrelay ends by SIGPIPE, whichever error the
// kernel chose. Any other error says nothing about the reader.
bool readerHasGone(int err);

// Standard output has read as readable. If its reader has gone, termrelay
// ends as its next write would end it, by SIGPIPE (standard input's flags
// put back first), so the terminal hangs up on the command. For a socket,
// "readable" may also mean data its peer sent (the watch pauses until
// standard input is read again, which takes that data where the socket is
// standard input too), or that the peer only shut down its sending side: a
// probe tells, and otherwise readability stops telling for good, since the
// socket now always reads as readable. Either way the probes take over.
void lookAtOutputReader(OutputReader& reader);

// The relay's wait limit in milliseconds: none (-1) while readability tells
// about standard output's reader, or where nothing does; otherwise up to the
// next probe, which is made here once it is due. Only this state reads the
// clock.
int readerWaitLimit(OutputReader& reader);

} // namespace termrelay
