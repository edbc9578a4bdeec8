#pragma once

// Before a resumed job appends to what an earlier run committed, it proves that the last committed batch
// (disk job) or frame (image job) is still what was committed: the remote disk may have been written to,
// or the local side touched, between the runs. The proof runs whether or not batches were hashed.

#include <cstdint>
#include <functional>
#include <vector>

#include "core/error.hpp"
#include "storage/raw_disk.hpp"
#include "transfer/job_source.hpp"
#include "transfer/transfer_journal.hpp"

namespace korvu::transfer {

inline constexpr std::uint64_t kImageFrameBytes = 4u << 20;
inline constexpr std::size_t kProofPieceBytes = 1u << 20;

// The last committed batch is read again from the source and, while the copy is not yet complete, from
// the destination; both must agree with each other and with the journal's digest when it has one. Leaves
// the source after the batch and the destination after the compared bytes.
Result<void> verify_disk_checkpoint(JobSourceReader& source, storage::RawDisk& destination,
                                    const TransferJournal& journal, std::uint64_t block_bytes);

// The decoded bytes of the local image's last committed frame (`length` bytes at `offset`).
using LocalFrameReader = std::function<Result<std::vector<std::uint8_t>>(std::uint64_t offset, std::uint64_t length)>;

// The last committed 4 MiB frame is read again from the source; its digest must equal the journal's when
// it has one, and its bytes must equal the local image's decoded frame when a local reader is given.
Result<void> verify_image_checkpoint(CaptureSource& source, const TransferJournal& journal,
                                     const LocalFrameReader& local_frame);

}  // namespace korvu::transfer
