#pragma once

// The disk rules the helper applies to its own inventory records: the shared source checks, "same disk"
// and re-verification (protocol/disk_identity), and whole-disk eligibility.

#include "core/error.hpp"
#include "protocol/disk_identity.hpp"
#include "protocol/disk_record.hpp"

namespace korvu::linux_io {

using protocol::ConnectionBus;
using protocol::TransportKind;
using protocol::WindowsDisk;

using protocol::InventorySource;
using protocol::reverify_destination_disk;
using protocol::reverify_source_disk;
using protocol::same_disk_identity;
using protocol::source_checks_pass;

Result<void> require_eligible_whole_disk(const WindowsDisk& disk);

}  // namespace korvu::linux_io
