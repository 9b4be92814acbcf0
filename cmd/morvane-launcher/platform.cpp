// The launcher's platform seams (see platform.h).
#include "platform.h"

#include <cstring>

#if defined(__linux__)
#include <sys/auxv.h>
#endif

namespace launcher {

#if defined(__APPLE__)
// The kernel passes the "apple" strings after the environment's terminating
// null entry (what the fourth parameter of main would receive); the first
// names the path that was executed, as "executable_path=<path>".
const char* ownExecutablePath(char** envp) {
    char** apple = envp;
    while (*apple != nullptr)
        ++apple;
    constexpr char prefix[] = "executable_path=";
    for (++apple; *apple != nullptr; ++apple) {
        if (strncmp(*apple, prefix, sizeof prefix - 1) == 0)
            return *apple + sizeof prefix - 1;
    }
    return "";
}
#else
const char* ownExecutablePath(char** /*envp*/) {
    const char* path = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    return path != nullptr ? path : "";
}
#endif

// glibc's posix_spawn leaves its two internal signals (32 and 33) ignored in
// the child unless they are in this set, and sigaddset and sigfillset refuse
// to put them there; so on glibc every bit is set directly. Elsewhere
// sigfillset already holds all.
void fillEverySignal(sigset_t* set) {
    sigfillset(set);
#if defined(__GLIBC__)
    memset(set, 0xff, sizeof *set);
#endif
}

} // namespace launcher
