// termrelay's figures: its throughput each way, the round trip of a key,
// its system calls and its memory, beside a minimal relay (the reference,
// also run against itself for the noise band), script and socat.
#pragma once

namespace bench {

// Measures every relay and adds termrelay's table to the report.
void benchRelays();

} // namespace bench
