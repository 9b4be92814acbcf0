#include "workloads.h"

#include "command_line.h"

#include <string>

namespace bench {

namespace {

std::string ptyload() {
    return settings.tools + "/ptyload";
}

std::string inputData(std::size_t bytes) {
    std::string data(bytes, 'a');
    for (std::size_t i = 0; i < bytes; ++i)
        data[i] = static_cast<char>('a' + i % 26);
    return data;
}

// The relay's time on the CPU since `cpu0`, in seconds.
double cpuSecondsSince(pid_t pid, std::uint64_t cpu0) {
    return static_cast<double>(cpuNanoseconds(pid) - cpu0) / 1e9;
}

// One-byte round trips of a key through the command, in microseconds. With
// "echo" the command is a raw-mode echo; with "flood" it keeps its terminal
// full of output meanwhile, so each answer comes behind whatever output the
// relay and the pipes held at that moment. The keys are ones the command
// never writes otherwise.
std::vector<double> measureKeys(const Relay& relay, const char* mode, char firstKey, int keys) {
    Session s = startSession(relay({ptyload(), mode}));
    std::vector<double> times;
    if (awaitMarker(s, 'R')) {
        for (int k = 0; k < keys && s.ok; ++k) {
            char key = static_cast<char>(firstKey + k % 16);
            auto t0 = Clock::now();
            if (awaitMarker(s, key, std::string_view(&key, 1)))
                times.push_back(secondsSince(t0) * 1e6);
        }
    }
    finish(s);
    if (!s.ok)
        times.clear();
    return times;
}

} // namespace

Transfer measureOutput(const Relay& relay, bool normal, std::size_t bytes) {
    Session s =
        startSession(relay({ptyload(), normal ? "out-normal" : "out-raw", std::to_string(bytes)}));
    Transfer t;
    if (awaitMarker(s, 'R')) {
        std::size_t expected = bytes + (normal ? bytes / 80 : 0);
        std::uint64_t cpu0 = cpuNanoseconds(s.pid);
        auto t0 = Clock::now();
        if (awaitBytes(s, expected, "g")) {
            t.seconds = secondsSince(t0);
            t.cpuSeconds = cpuSecondsSince(s.pid, cpu0);
            t.memory = memoryOf(s.pid);
            t.bytes = expected;
            t.ok = true;
        }
    }
    finish(s);
    return t;
}

// In an arrangement the reader binds itself to its core before it says it
// is ready, and the relay process (each relay here relays in its first
// process) is bound as it starts.
Transfer measureInput(const Relay& relay, std::size_t bytes, const Arrangement* placed) {
    Argv command = {ptyload(), "in", std::to_string(bytes)};
    if (placed != nullptr)
        command.push_back(std::to_string(coreId(placed->reader)));
    Session s = startSession(relay(command));
    Transfer t;
    static std::string data;
    if (data.size() != bytes)
        data = inputData(bytes);
    bool bound = placed == nullptr || bindToCore(s.pid, placed->relay);
    if (bound && awaitMarker(s, 'R')) {
        std::uint64_t cpu0 = cpuNanoseconds(s.pid);
        auto t0 = Clock::now();
        if (awaitMarker(s, 'D', data, transferSeconds)) {
            t.seconds = secondsSince(t0);
            t.cpuSeconds = cpuSecondsSince(s.pid, cpu0);
            t.bytes = bytes;
            t.ok = true;
        }
    }
    finish(s);
    return t;
}

std::vector<double> measureEcho(const Relay& relay, int keys) {
    return measureKeys(relay, "echo", 'a', keys); // never 'q'
}

std::vector<double> measureFlood(const Relay& relay, int keys) {
    return measureKeys(relay, "flood", 'A', keys); // never in the flood
}

} // namespace bench
