// Feeds arbitrary findmnt SOURCE output to the executable-host marking: at most one disk is marked,
// and the mapping is known exactly when one is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "linux/native_inventory.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvu::linux_io;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<WindowsDisk> records;
    for (const char* path : {"/dev/sda", "/dev/sdab", "/dev/nvme0n1", "/dev/nvme0n10", "/dev/mmcblk0", "/dev/vda",
                             "/dev/xvda", "/dev/loop3", "/dev/md0", ""}) {
        records.push_back(WindowsDisk{.path = path, .is_executable_host = true, .executable_host_mapping_known = true});
    }
    mark_executable_host(records, text);
    std::size_t hosts = 0;
    for (const auto& d : records) hosts += d.is_executable_host ? 1 : 0;
    if (hosts > 1) std::abort();
    for (const auto& d : records) {
        if (d.executable_host_mapping_known != (hosts == 1)) std::abort();
    }
    return 0;
}
