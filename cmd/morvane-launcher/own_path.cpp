// How the launcher finds itself and its host (see own_path.h).
#include "own_path.h"

#include "failure.h"
#include "platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace launcher {

namespace {

// a, b and the first lc bytes of c, as one new string.
char* concatPrefix(const char* a, const char* b, const char* c, size_t lc) {
    size_t la = strlen(a), lb = strlen(b);
    char* s = static_cast<char*>(malloc(la + lb + lc + 1));
    if (s == nullptr)
        fail("launcher: %s\n", errorDescription(ENOMEM));
    memcpy(s, a, la);
    memcpy(s + la, b, lb);
    memcpy(s + la + lb, c, lc);
    s[la + lb + lc] = '\0';
    return s;
}

char* concat(const char* a, const char* b, const char* c) {
    return concatPrefix(a, b, c, strlen(c));
}

// The target of the symbolic link at `path`, or nullptr with errno set. Some
// file systems report no size for a link (Linux's /proc), so a target that
// fills the buffer is read again into a larger one.
char* linkTarget(const char* path, off_t sizeHint) {
    size_t size = sizeHint > 0 ? static_cast<size_t>(sizeHint) + 1 : 256;
    for (;;) {
        char* target = static_cast<char*>(malloc(size));
        if (target == nullptr)
            fail("launcher: %s\n", errorDescription(ENOMEM));
        ssize_t n = readlink(path, target, size);
        if (n >= 0 && static_cast<size_t>(n) < size) {
            target[n] = '\0';
            return target;
        }
        int err = errno;
        free(target);
        if (n < 0) {
            errno = err;
            return nullptr;
        }
        size *= 2;
    }
}

// Puts the target of the link at `link` in the place of the link in what is
// left to resolve (`after` lies in `*rest`); an absolute target starts again
// from the root. Returns 0 or the error number.
int followLink(const char* link, off_t size, const char* after, char** rest, char* done) {
    char* target = linkTarget(link, size);
    if (target == nullptr)
        return errno;
    char* newRest = concat(target, "", after);
    if (target[0] == '/')
        done[0] = '\0';
    free(target);
    free(*rest);
    *rest = newRest;
    return 0;
}

// Lexical cleaning: runs of "/" become one, "." components go, ".." takes the
// component before it (or is dropped right after the root), no trailing "/",
// and an empty result is ".". Cleaned in place: the result is never longer.
void cleanPath(char* path) {
    const size_t n = strlen(path);
    const bool rooted = path[0] == '/';
    size_t r = rooted ? 1 : 0; // next byte to read
    size_t w = r;              // next byte to write
    size_t floor = w;          // a ".." may not remove what lies before this
    while (r < n) {
        bool ends1 = r + 1 == n || path[r + 1] == '/';
        bool ends2 = r + 2 >= n || path[r + 2] == '/';
        if (path[r] == '/') {
            ++r;
        } else if (path[r] == '.' && ends1) {
            ++r;
        } else if (path[r] == '.' && path[r + 1] == '.' && ends2) {
            r += 2;
            if (w > floor) {
                --w;
                while (w > floor && path[w] != '/')
                    --w;
            } else if (!rooted) {
                if (w > 0)
                    path[w++] = '/';
                path[w++] = '.';
                path[w++] = '.';
                floor = w;
            }
        } else {
            if (w != (rooted ? 1u : 0u))
                path[w++] = '/';
            while (r < n && path[r] != '/')
                path[w++] = path[r++];
        }
    }
    if (w == 0)
        path[w++] = '.';
    path[w] = '\0';
}

} // namespace

// The working directory is asked for only when the path is relative: it may
// be gone, and an absolute start does not need it.
char* absoluteOwnPath(const char* path) {
    if (path[0] == '\0')
        fail("launcher: cannot find self: cannot find executable path\n");
    if (path[0] == '/')
        return concat(path, "", "");
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr)
        fail("launcher: cannot find self: getcwd: %s\n", errorDescription(errno));
    if (strlen(path) > 2 && path[0] == '.' && path[1] == '/')
        path += 2;
    char* joined = concat(cwd, "/", path);
    free(cwd);
    return joined;
}

// Resolves every symbolic link in an absolute path, one component at a time,
// as realpath(3) does on Linux, but keeps every name as it is written: macOS's
// realpath puts the name stored on disk in place of each component, which
// differs in case or Unicode form on most of its volumes. A ".." takes the
// physical parent of what is resolved so far. Returns nullptr with errno set
// on failure; the system's own limits (ENAMETOOLONG) apply, no other.
char* physicalPath(const char* path) {
    char* rest = concat(path, "", ""); // what is still to resolve
    char* done = concat("", "", "");   // resolved so far; "" is the root
    const char* next = rest;
    int hops = 0;
    int err = 0;
    while (err == 0) {
        next += strspn(next, "/");
        size_t length = strcspn(next, "/");
        const char* after = next + length;
        if (length == 0)
            break;
        if (length == 1 && next[0] == '.') {
            next = after;
            continue;
        }
        if (length == 2 && next[0] == '.' && next[1] == '.') {
            char* slash = strrchr(done, '/');
            if (slash != nullptr)
                *slash = '\0';
            next = after;
            continue;
        }
        char* candidate = concatPrefix(done, "/", next, length);
        struct stat status;
        if (lstat(candidate, &status) != 0) {
            err = errno;
        } else if (S_ISLNK(status.st_mode)) {
            err = ++hops > linkHopLimit ? ELOOP
                                        : followLink(candidate, status.st_size, after, &rest, done);
            next = rest;
        } else if (!S_ISDIR(status.st_mode) && *after != '\0') {
            err = ENOTDIR; // "file/..", "file/." and "file/" go no further either
        } else {
            free(done);
            done = candidate;
            candidate = nullptr;
            next = after;
        }
        free(candidate);
    }
    free(rest);
    if (err != 0) {
        free(done);
        errno = err;
        return nullptr;
    }
    if (done[0] != '\0')
        return done;
    free(done);
    return concat("/", "", "");
}

// A failure (the file removed since the start, started through a descriptor
// of a deleted file, an unsearchable directory) ends the launcher: going on
// with an empty path would look for the host relative to whatever working
// directory the caller chose.
char* resolveOwnPath(const char* ownPath) {
    char* exe = physicalPath(ownPath);
    if (exe == nullptr)
        fail("launcher: cannot find self: realpath %s: %s\n", ownPath, errorDescription(errno));
    return exe;
}

// The host lies in "Helpers" beside the directory that holds the launcher's
// resolved file; the launcher's own name plays no part.
char* hostPath(const char* exe) {
    const char* lastSlash = strrchr(exe, '/');
    size_t dirLength = lastSlash == exe ? 1 : static_cast<size_t>(lastSlash - exe);
    char* dir = lastSlash != nullptr ? strndup(exe, dirLength) : strdup(".");
    if (dir == nullptr)
        fail("launcher: %s\n", errorDescription(ENOMEM));
    char* path = concat(dir, "/", "../Helpers/morvane-host");
    free(dir);
    cleanPath(path);
    return path;
}

} // namespace launcher
