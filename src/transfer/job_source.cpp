#include "transfer/job_source.hpp"

namespace korvu::transfer {

void VerifiedBlockDigest::note(const SharedChunk& block, const std::optional<Sha256Digest>& digest) {
    if (!block || !digest) {
        block_.reset();
        data_ = nullptr;
        return;
    }
    block_ = block;
    data_ = block.get();
    digest_ = *digest;
}

std::optional<Sha256Digest> VerifiedBlockDigest::of(const SharedChunk& bytes) const {
    if (!bytes || !data_ || bytes.get() != data_ || block_.owner_before(bytes) || bytes.owner_before(block_)) {
        return std::nullopt;
    }
    return digest_;
}

Result<std::size_t> JobSourceReader::read(std::span<std::uint8_t> buffer) {
    auto n = source_->read(buffer);
    if (counter_) counter_->store(source_->received_bytes(), std::memory_order_relaxed);
    if (auto frame = source_->take_completed_frame()) slot_->put(std::move(*frame));
    return n;
}

Result<std::optional<SharedChunk>> JobSourceReader::read_whole_block(std::size_t length) {
    auto block = source_->read_whole_block(length);
    if (counter_) counter_->store(source_->received_bytes(), std::memory_order_relaxed);
    if (auto frame = source_->take_completed_frame()) slot_->put(std::move(*frame));
    return block;
}

namespace {

// A stop also surfaces as an interrupted read, so interruptions in a row are retried only a few times.
template <typename Read>
Result<void> read_exact_retrying(std::span<std::uint8_t> buffer, Read&& read) {
    std::size_t done = 0;
    int interrupted = 0;
    while (done < buffer.size()) {
        auto n = read(buffer.subspan(done));
        if (!n) {
            if (n.error().kind() == ErrorKind::interrupted && !n.error().is_cancelled() && ++interrupted < 8) continue;
            return fail(n.error());
        }
        interrupted = 0;
        if (*n == 0) return fail(ErrorKind::unexpected_eof, "failed to fill whole buffer");
        done += *n;
    }
    return {};
}

}  // namespace

Result<void> JobSourceReader::read_exact(std::span<std::uint8_t> buffer) {
    return read_exact_retrying(buffer, [this](std::span<std::uint8_t> part) { return read(part); });
}

Result<void> CaptureSource::read_exact(std::span<std::uint8_t> buffer) {
    return read_exact_retrying(buffer, [this](std::span<std::uint8_t> part) { return read(part); });
}

Result<std::optional<SharedChunk>> CaptureSource::read_whole_block(std::size_t length) {
    for (int interrupted = 0;;) {
        auto block = next_whole_block(length);
        if (block || block.error().kind() != ErrorKind::interrupted || block.error().is_cancelled() || ++interrupted >= 8) {
            return block;
        }
    }
}

Result<void> JobByteSource::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    TRY_V(reader_->set_position(offset));
    return reader_->read_exact(out);
}

}  // namespace korvu::transfer
