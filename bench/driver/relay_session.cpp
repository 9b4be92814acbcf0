/*
 * Runs a relay as a child process and exchanges bytes with it over two pipes. startSession opens
 * the session, awaitMarker and awaitBytes both work through pump, and finish closes the pipes and
 * reaps the child. The Session carries what the steps share: ok turns false when a wait fails, and
 * tail holds bytes read past a marker, which the next wait looks at first.
 */
#include "relay_session.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace bench {

Relay prefixedBy(Argv prefix) {
    return [prefix = std::move(prefix)](const Argv& command) { return concat(prefix, command); };
}

std::string joined(const Argv& words) {
    std::string text;
    for (const auto& w : words)
        text += (text.empty() ? "" : " ") + w;
    return text;
}

Session startSession(const Argv& argv) {
    int inPipe[2], outPipe[2];
    // Close-on-exec keeps the driver's ends out of the children; a stray copy of the write end
    // would keep the relay from ever seeing its input end.
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) {
        std::perror("bench: pipe");
        std::exit(1);
    }
    Session s;
    s.what = joined(argv);
    s.pid = spawn(argv, inPipe[0], outPipe[1], devNull());
    close(inPipe[0]);
    // While the driver held this end too, reading s.out would never report the end of the output.
    close(outPipe[1]);
    s.in = inPipe[1];
    s.out = outPipe[0];
    // A blocking write could deadlock: the relay may be stuck on a full output pipe that only the
    // driver empties. Only the driver's ends change.
    fcntl(s.in, F_SETFL, O_NONBLOCK);
    fcntl(s.out, F_SETFL, O_NONBLOCK);
    return s;
}

namespace {

// Moves `data` into the relay while reading its output until `done` says
// the output read so far is complete. Every wait is bounded by `seconds`.
bool pump(Session& s, std::string_view data, const std::function<bool(std::string_view)>& done,
          double seconds) {
    static char buffer[1 << 16];
    auto t0 = Clock::now();
    std::size_t sent = 0;
    // The empty chunk asks whether the output is already complete without new data. Both
    // conditions count, as the output can be complete before all of `data` is sent.
    while (!done({}) || sent < data.size()) {
        // poll skips descriptor -1; with nothing left to send, a writable pipe would otherwise
        // wake it at once each time round.
        pollfd fds[2] = {{s.out, POLLIN, 0}, {sent < data.size() ? s.in : -1, POLLOUT, 0}};
        double left = seconds - secondsSince(t0);
        if (left <= 0)
            return s.ok = false;
        // The extra millisecond rounds up: with 0.4 ms left the timeout is 1, not a busy 0.
        if (poll(fds, 2, static_cast<int>(left * 1000) + 1) < 0 && errno != EINTR)
            return s.ok = false;
        // POLLERR means that the relay has closed its input; the write then fails and ends the
        // wait.
        if ((fds[1].revents & (POLLOUT | POLLERR)) != 0) {
            ssize_t n = write(s.in, data.data() + sent, data.size() - sent);
            if (n < 0 && errno != EAGAIN)
                return s.ok = false;
            if (n > 0)
                sent += static_cast<std::size_t>(n);
        }
        if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
            ssize_t n = read(s.out, buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno != EAGAIN)) {
                s.outputEnded = true;
                return s.ok = false;
            }
            if (n > 0 && done({buffer, static_cast<std::size_t>(n)})) {
                if (sent == data.size())
                    return true;
            }
        }
    }
    return true;
}

// Reads and drops what the relay still writes until its output ends.
void drain(Session& s) {
    // A relay blocked on a full output pipe could not end, so its output is emptied first. The 100
    // ms poll lets the loop check its deadline.
    auto t0 = Clock::now();
    char buffer[4096];
    while (secondsSince(t0) < handshakeSeconds) {
        pollfd fd = {s.out, POLLIN, 0};
        if (poll(&fd, 1, 100) <= 0)
            continue;
        ssize_t n = read(s.out, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EAGAIN))
            break;
    }
}

} // namespace

bool awaitMarker(Session& s, char marker, std::string_view send, double seconds) {
    bool seen = false;
    auto look = [&](std::string_view chunk) {
        if (seen)
            return true;
        auto at = chunk.find(marker);
        if (at == std::string_view::npos)
            return false;
        seen = true;
        // With marker 'R', the chunk "xxRab" leaves "ab".
        s.tail = chunk.substr(at + 1);
        return true;
    };
    // Moved out first because look assigns s.tail while its chunk still points into the old text.
    std::string tail = std::move(s.tail);
    s.tail.clear();
    if (look(tail) && send.empty())
        return true;
    return pump(s, send, look, seconds);
}

bool awaitBytes(Session& s, std::size_t bytes, std::string_view send) {
    // Bytes left from the last read count: with 100 in the tail, a wait for 4096 needs 3996 more.
    std::size_t got = s.tail.size();
    s.tail.clear();
    return pump(
        s, send,
        [&](std::string_view chunk) {
            got += chunk.size();
            return got >= bytes;
        },
        transferSeconds);
}

int finish(Session& s) {
    if (!s.ok)
        std::fprintf(stderr, "\nbench: no answer in time from %s\n", s.what.c_str());
    if (s.ok) {
        // Whether the quit byte gets through matters not: the input ends next.
        [[maybe_unused]] ssize_t sent = write(s.in, "q", 1);
    }
    // Closing gives the relay its end of input, while s.out stays open until drained so that its
    // last writes do not meet a broken pipe.
    close(s.in);
    if (!s.outputEnded)
        drain(s);
    close(s.out);
    return reap(s.pid, handshakeSeconds);
}

} // namespace bench
