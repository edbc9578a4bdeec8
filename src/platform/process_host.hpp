#pragma once

#include <memory>

#include "platform/win_host.hpp"

namespace korvu::platform {

// The Windows host of this process, made once on first use. On Windows it is the native host; elsewhere a
// simulated host read from the description that KORVU_SIMULATED_HOST names, else a host whose every Windows
// call fails with a clear reason.
WinHost& process_win_host();
// The same, made afresh now.
std::unique_ptr<WinHost> make_process_win_host();

}  // namespace korvu::platform
