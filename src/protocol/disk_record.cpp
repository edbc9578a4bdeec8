/*
 * Gives the lower-case name of a disk's transport kind, with "unknown" also for a value outside
 * the enumeration.
 */
#include "protocol/disk_record.hpp"

namespace korvu::protocol {

std::string_view transport_kind_name(TransportKind k) {
    switch (k) {
        case TransportKind::usb: return "usb";
        case TransportKind::internal: return "internal";
        case TransportKind::other: return "other";
        case TransportKind::unknown: return "unknown";
    }
    return "unknown";
}

}  // namespace korvu::protocol
