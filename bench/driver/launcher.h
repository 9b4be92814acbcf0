// The launcher's figures: its start time, how fast it relays a signal to its
// host, and its memory, beside tini (the reference, also run against itself
// for the noise band), tini-static, dumb-init and the host started directly.
#pragma once

namespace bench {

// Measures every supervisor and adds the launcher's table to the report.
void benchLauncher();

} // namespace bench
