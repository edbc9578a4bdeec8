/*
 * Holds the Windows host the program works with and takes disk inventories from it. Installing a
 * host also replaces the execution state used by the sleep inhibitor.
 */
#include "console/host.hpp"

#include <atomic>
#include <memory>

#include "console/sleep_inhibitor.hpp"
#include "platform/process_host.hpp"
#include "storage/windows_raw_disk.hpp"

namespace korvu::console {
namespace {

std::atomic<platform::WinHost*> g_host{nullptr};
std::unique_ptr<HostExecutionState> g_execution_state;

}  // namespace

platform::WinHost& program_host() {
    platform::WinHost* host = g_host.load();
    return host ? *host : platform::process_win_host();
}

void use_process_host() {
    platform::WinHost& host = platform::process_win_host();
    if (!dynamic_cast<platform::UnavailableWinHost*>(&host)) set_program_host(&host);
}

void set_program_host(platform::WinHost* host) {
    // Without a host the inhibitor succeeds without effect, as on Linux without a simulated Windows.
    set_execution_state_api(nullptr);
    // The inhibitor's pointer was cleared above, before the object it refers to is destroyed, so
    // it does not dangle.
    g_execution_state.reset();
    g_host.store(host);
    if (host) {
        g_execution_state = std::make_unique<HostExecutionState>(*host);
        set_execution_state_api(g_execution_state.get());
    }
}

Result<std::vector<storage::WindowsDisk>> program_inventory() {
    return storage::fresh_windows_disk_inventory(program_host());
}

DiskInventory program_inventory_source() {
    // The host is looked up at each call, so a source made earlier follows a later
    // set_program_host.
    return [] { return program_inventory(); };
}

}  // namespace korvu::console
