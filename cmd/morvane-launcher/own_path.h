// How the launcher finds itself and its host: the path it was started by,
// made absolute, every symbolic link in it resolved, and the host's path
// beside the directory that holds the resolved file.
//
// Each result is a new string from malloc. Running out of memory ends the
// launcher through fail(), as does a failure that absoluteOwnPath or
// resolveOwnPath reports.
#pragma once

namespace launcher {

// The own path made absolute against the working directory, which is asked
// for only when the path is relative. An empty path (the system gave none)
// and a working directory that cannot be found end the launcher.
char* absoluteOwnPath(const char* path);

// Every symbolic link in an absolute path resolved, as realpath(3) does on
// Linux, but with every name kept as it is written; nullptr with errno set on
// failure.
char* physicalPath(const char* path);

// physicalPath, or the end of the launcher with the reason.
char* resolveOwnPath(const char* ownPath);

// The host's path for the launcher's resolved file `exe`: Helpers/morvane-host
// beside the directory that holds it.
char* hostPath(const char* exe);

} // namespace launcher
