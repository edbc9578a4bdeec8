// Host descriptions come from a file the user names; the reader and the storage query over whatever it
// describes must never crash, hang or leak.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/sim/sim_description.hpp"
#include "platform/sim/sim_host.hpp"
#include "storage/windows_disk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto description = korvu::sim::parse_host_description(text, "/nonexistent");
    if (!description) return 0;
    // No real files or devices: the disks stay without media, nothing is persisted.
    for (auto& d : description->disks) d.backing.clear();
    description->state_file.clear();
    korvu::sim::SimHost host(std::move(*description));
    (void)korvu::storage::list_windows_disks(host);
    // A few probes: each may walk every hub port of the description.
    auto disks = host.description().disks;
    for (std::size_t i = 0; i < disks.size() && i < 4; ++i) {
        (void)korvu::storage::probe_usb_connection(host, "\\\\.\\PhysicalDrive" + std::to_string(disks[i].number),
                                                   std::nullopt);
    }
    if (!host.leak_report().empty()) std::abort();
    return 0;
}
