/*
 * Chooses the host from the environment: a simulated one when a description is named, otherwise
 * one that is unavailable. The platform functions at the end forward here.
 */
#include "platform/sim/process_host.hpp"

#include <cstdlib>

#include "platform/sim/sim_description.hpp"
#include "platform/process_host.hpp"
#include "platform/sim/sim_host.hpp"

namespace korvu::sim {

std::unique_ptr<platform::WinHost> make_process_win_host() {
    const char* description = std::getenv("KORVU_SIMULATED_HOST");
    if (!description || !*description) return std::make_unique<platform::UnavailableWinHost>();
    auto host = load_host_description(description);
    if (!host) {
        // A description that fails to load does not stop the program; the reason travels in the
        // unavailable host.
        return std::make_unique<platform::UnavailableWinHost>(
            fmt::format("the simulated host could not be loaded: {}", host.error().message()));
    }
    return std::make_unique<SimHost>(std::move(*host));
}

platform::WinHost& process_win_host() {
    // Built once, so later changes to the environment do not reach this host.
    static std::unique_ptr<platform::WinHost> host = make_process_win_host();
    return *host;
}

}  // namespace korvu::sim

// Off Windows the process host is the simulated one (or the unavailable host).
namespace korvu::platform {

WinHost& process_win_host() { return sim::process_win_host(); }
std::unique_ptr<WinHost> make_process_win_host() { return sim::make_process_win_host(); }

}  // namespace korvu::platform
