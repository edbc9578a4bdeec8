#pragma once

#include <memory>

#include "platform/win_host.hpp"

namespace korvu::sim {

// The host of this process: a SimHost read from the description that KORVU_SIMULATED_HOST names, else (on
// Linux) a host whose every Windows call fails with a clear reason. Made once, on first use.
platform::WinHost& process_win_host();

// The same, made afresh from the environment now.
std::unique_ptr<platform::WinHost> make_process_win_host();

}  // namespace korvu::sim
