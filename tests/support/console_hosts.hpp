#pragma once

#include "support/sim_fixtures.hpp"

namespace korvu::test_support {

// The console's test machine: disk 0 the NVMe system disk, disk 1 a fast USB disk (eligible), disk 2 a USB
// disk at exactly 480 Mbit/s, disk 3 a USB disk holding a page file (protected). File-backed, 8 MiB each.
sim::HostDescription console_host(const test_support::TempDir& dir);

}  // namespace korvu::test_support
