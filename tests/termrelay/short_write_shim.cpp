// Preloaded into termrelay by one test (LD_PRELOAD): the process's first
// write to standard error is cut short after three bytes and the next one
// fails with EAGAIN, as a nearly full non-blocking pipe can make them. A
// fault injector at the system-call boundary cannot stage that pair: the
// short write must really write its bytes.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

extern "C" ssize_t write(int fd, const void* buf, std::size_t count) {
    using Write = ssize_t (*)(int, const void*, std::size_t);
    static Write real = [] {
        void* found = dlsym(RTLD_NEXT, "write");
        Write w = nullptr;
        std::memcpy(&w, &found, sizeof w);
        return w;
    }();
    static int calls = 0;
    if (fd == STDERR_FILENO && calls < 2) {
        if (++calls == 1) {
            return real(fd, buf, count < 3 ? count : 3);
        }
        errno = EAGAIN;
        return -1;
    }
    return real(fd, buf, count);
}
