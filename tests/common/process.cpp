/*
 * Makes pipes, starts programs in process groups of their own and reads another process's state,
 * processor time and context switches. Linux answers from the text files under /proc; macOS asks
 * the kernel's process table, ps and libproc. No state is kept between calls, so each answer is a
 * fresh snapshot that may be stale once returned.
 */
#include "process.h"

#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sstream>
#include <unistd.h>

#if defined(__APPLE__)
#include <libproc.h>
#include <sys/proc.h>
#include <sys/sysctl.h>
#endif

extern char** environ;

namespace testproc {

bool makePipe(int fds[2]) {
    if (pipe(fds) != 0)
        return false;
    // dup2 clears this flag on the copy it makes, so a child from startInOwnGroup keeps the
    // redirected copies and loses the originals at exec. A stray write end left open there would
    // hold back the reader's end of file.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return true;
}

#if defined(__APPLE__)
// macOS has no /proc: the kernel's process table tells the state.
char processState(pid_t pid) {
    int query[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
    kinfo_proc info{};
    size_t size = sizeof info;
    // For an unknown pid sysctl can succeed and fill in nothing, so the size is checked as well as
    // the result.
    if (sysctl(query, 4, &info, &size, nullptr, 0) != 0 || size == 0)
        return '?';
    switch (info.kp_proc.p_stat) {
    case SSTOP:
        return 'T';
    case SZOMB:
        return 'Z';
    // Sleeping processes land here too: on macOS 'R' only means neither stopped nor a zombie.
    default:
        return 'R';
    }
}

// No /proc: ps tells the processor time as [[dd-]hh:]mm:ss.cc.
double cpuSeconds(pid_t pid) {
    std::string command = "ps -o time= -p " + std::to_string(pid);
    FILE* ps = popen(command.c_str(), "r");
    if (ps == nullptr)
        return -1;
    char text[64] = "";
    // When ps prints nothing, the text stays empty, the loop below finds no part and the result is
    // 0; -1 is kept for a ps that could not be started.
    if (std::fgets(text, static_cast<int>(sizeof text), ps) == nullptr)
        text[0] = '\0';
    pclose(ps);
    double seconds = 0;
    std::istringstream parts(text);
    // Each colon moves the sum up by a factor of 60: "1:02.50" gives 1, then 1 * 60 + 2.5 = 62.5.
    // Without a dash, find returns npos, and npos + 1 wraps to 0, which keeps the whole part.
    for (std::string part; std::getline(parts, part, ':');)
        seconds = seconds * 60 + std::stod(part.substr(part.find('-') + 1));
    return seconds;
}

long wakeUps(pid_t pid) {
    proc_taskinfo info{};
    int size = proc_pidinfo(pid, PROC_PIDTASKINFO, 0, &info, sizeof info);
    // The call returns the number of bytes it filled in; anything but the full structure counts as
    // no answer.
    return size == static_cast<int>(sizeof info) ? info.pti_csw : -1;
}
#else
namespace {

// The fields of /proc/PID/stat after the command name, which is in
// parentheses and may itself hold blanks and parentheses: hence the last ')'.
// Empty when there is no such process.
std::string fieldsAfterName(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr)
        return "";
    char text[1024];
    size_t n = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    std::string stat(text, n);
    size_t close = stat.rfind(')');
    // The result starts with the blank after the parenthesis: "12 (a) b) S 1" gives " S 1". That
    // is why processState takes the character at index 1.
    return close != std::string::npos ? stat.substr(close + 1) : "";
}

} // namespace

char processState(pid_t pid) {
    std::string fields = fieldsAfterName(pid);
    return fields.size() > 1 ? fields[1] : '?';
}

// utime and stime are the 12th and 13th fields after the name, in clock ticks.
double cpuSeconds(pid_t pid) {
    // A process that is gone gives no fields, so the sum stays 0. With 100 ticks a second, a utime
    // of 150 and a stime of 50 give 2 seconds.
    std::istringstream fields(fieldsAfterName(pid));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i)
        if (i >= 12)
            ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long wakeUps(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr)
        return -1;
    long switches = -1;
    char line[256];
    // The match is anchored at the start of the line, so "nonvoluntary_ctxt_switches" does not
    // pass for it. A line that does not match leaves -1, which keeps the loop going.
    while (switches < 0 && std::fgets(line, static_cast<int>(sizeof line), file) != nullptr)
        if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &switches) != 1)
            switches = -1;
    std::fclose(file);
    return switches;
}
#endif

std::vector<std::string> environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    return env;
}

pid_t startInOwnGroup(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::vector<Redirect>& redirects, int& error) {
    // posix_spawnp wants arrays of non-const char pointers, hence the copies. They must not change
    // once the pointers into them are taken. argv needs at least one entry, as args[0] names the
    // program.
    std::vector<std::string> argStrings = argv, envStrings = env;
    std::vector<char*> args, envp;
    for (auto& a : argStrings)
        args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The redirections are carried out in list order, so an earlier one can overwrite a descriptor
    // that a later one reads from.
    for (const Redirect& r : redirects)
        posix_spawn_file_actions_adddup2(&actions, r.from, r.to);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 stands for the child's own process id, so kill(-pid) reaches the child and what it
    // leaves in its group.
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    // The error number is the return value here, not errno.
    error = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

} // namespace testproc
