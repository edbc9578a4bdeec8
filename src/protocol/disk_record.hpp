#pragma once

// One whole disk of an inventory: the same record in the Windows inventory and in the helper's Linux
// inventory, so both programs share it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/connection_info.hpp"

namespace korvu::protocol {

enum class TransportKind { usb, internal, other, unknown };

struct WindowsDisk {
    std::string path;  // "\\.\PhysicalDrive{n}" or "<unknown disk>"; on Linux the path lsblk reports
    std::optional<std::string> model{};
    std::optional<std::string> serial{};  // as the system reports it, not trimmed
    std::uint64_t size_bytes = 0;
    std::optional<std::uint64_t> logical_sector_size{};
    std::optional<ConnectionInfo> connection{};
    TransportKind transport_kind = TransportKind::unknown;
    bool usb_ancestry_verified = false;
    bool is_system = false;
    bool is_boot = false;
    bool holds_pagefile = false;
    bool is_executable_host = false;
    bool protection_known = false;
    bool executable_host_mapping_known = false;
    friend bool operator==(const WindowsDisk&, const WindowsDisk&) = default;
};

std::string_view transport_kind_name(TransportKind k);

// How a raw disk is opened, by either program: a source read-only and shared, a destination writable,
// exclusive and under its lock. A writable source is refused by the source rules.
struct DiskOpenAccess {
    bool writable = false;
    bool destination = false;
};
inline constexpr DiskOpenAccess source_access{};
inline constexpr DiskOpenAccess destination_access{.writable = true, .destination = true};

}  // namespace korvu::protocol
