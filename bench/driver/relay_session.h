// A relay at work: started with pipes on its standard input and output,
// running bench/ptyload on its terminal, and talked to through one-byte
// handshakes on the relayed streams.
#pragma once

#include "processes.h"

#include <functional>
#include <string>
#include <string_view>

namespace bench {

// Builds a relay's command line around the command that it is to run.
using Relay = std::function<Argv(const Argv& command)>;

// The relay that runs `prefix` followed by the command.
Relay prefixedBy(Argv prefix);

// The words joined by blanks, as a shell or socat splits them again.
std::string joined(const Argv& words);

// How long a whole transfer may take.
constexpr double transferSeconds = 120;

struct Session {
    pid_t pid = -1;
    int in = -1, out = -1;
    bool ok = true;
    bool outputEnded = false;
    std::string tail; // what came after the last marker awaited
    std::string what; // for messages
};

Session startSession(const Argv& argv);

// Sends `send` while reading until the byte `marker` has come through; what
// follows it in the same read is kept in the session's tail.
bool awaitMarker(Session& s, char marker, std::string_view send = {},
                 double seconds = handshakeSeconds);

// Sends `send` while reading until `bytes` more bytes have come through,
// counting the tail.
bool awaitBytes(Session& s, std::size_t bytes, std::string_view send = {});

// Tells ptyload to quit, ends the relay's input and waits for it to end.
int finish(Session& s);

} // namespace bench
