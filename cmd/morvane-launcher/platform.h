// The launcher's platform seams: each difference between macOS and Linux
// that the launcher depends on, in this one place.
#pragma once

#include <csignal>

#include <sys/param.h>

namespace launcher {

// The most symbolic links that resolving the own path follows before it gives
// up with ELOOP: as many as the kernel follows in one path walk, so that any
// path the launcher could be started by resolves. Linux follows 40 (glibc's
// MAXSYMLINKS of 20 is not the kernel's figure); BSD-family kernels, macOS
// among them, follow MAXSYMLINKS.
#if defined(__linux__)
constexpr int linkHopLimit = 40;
#else
constexpr int linkHopLimit = MAXSYMLINKS;
#endif

// The path by which the starting process named this program, possibly
// relative, never resolved: the kernel's record of it, not argv[0] (which the
// caller chooses freely) and not /proc/self/exe (already resolved, which would
// hide the links the caller went through). Empty when the system gives none.
// `envp` is main's third parameter.
const char* ownExecutablePath(char** envp);

// Every signal, for resetting dispositions in the host.
void fillEverySignal(sigset_t* set);

} // namespace launcher
