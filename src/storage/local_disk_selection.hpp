#pragma once

// A saved choice of a local disk, found again in a fresh inventory (possibly after a renumbering reboot).

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "platform/win_host.hpp"
#include "storage/disk_endpoints.hpp"
#include "storage/windows_disk.hpp"

namespace korvu::storage {

struct LocalDiskSelection {
    std::string path;
    std::uint64_t size_bytes = 0;
    std::uint64_t logical_sector_bytes = 0;
    std::optional<std::string> model{};
    std::string serial;
    std::optional<ConnectionBus> connection_bus{};
    friend bool operator==(const LocalDiskSelection&, const LocalDiskSelection&) = default;

    static auto json_record() {
        using namespace json;
        return record<LocalDiskSelection>(
            "LocalDiskSelection", Unknown::refuse, field("path", &LocalDiskSelection::path),
            field("size_bytes", &LocalDiskSelection::size_bytes),
            field("logical_sector_bytes", &LocalDiskSelection::logical_sector_bytes),
            field("model", &LocalDiskSelection::model), field("serial", &LocalDiskSelection::serial),
            field("connection_bus", &LocalDiskSelection::connection_bus, omit_when_absent));
    }
};

// JSON object with the members in declared order; `model` null when absent, `connection_bus` only when present.
json::Value local_disk_selection_to_json(const LocalDiskSelection& selection);
Result<LocalDiskSelection> local_disk_selection_from_json(const json::Value& value);

bool selection_matches(const LocalDiskSelection& selection, const WindowsDisk& disk);

// The one eligible disk with the saved identity; nothing when none or more than one match.
Result<std::optional<WindowsDisk>> find_selected_local_disk(const InventorySource& inventory,
                                                           const LocalDiskSelection& selection);
Result<std::optional<WindowsDisk>> find_selected_local_disk(platform::WinHost& host,
                                                           const LocalDiskSelection& selection);

}  // namespace korvu::storage
