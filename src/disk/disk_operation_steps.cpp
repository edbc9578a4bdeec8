/*
 * Compares a read-back digest with the one already in the report, so source_sha256 and
 * bytes_written must be filled in first; readback_sha256 is set only when the two digests match.
 */
#include "disk/disk_operation_steps.hpp"

#include <utility>

#include "disk/device_copy.hpp"

namespace korvu::disk {

Result<void> record_read_back(Result<std::string> digest, DiskOperationReport& report) {
    if (!digest) return fail(destination_incomplete_error(digest.error(), report.bytes_written));
    if (*digest != report.source_sha256)
        return fail(destination_incomplete_error(
            Error(ErrorKind::invalid_input, "destination read-back SHA-256 does not match source bytes"),
            report.bytes_written));
    report.readback_sha256 = std::move(*digest);
    return {};
}

}  // namespace korvu::disk
