#include "image/frame_buffer.hpp"

#include <algorithm>
#include <limits>

#include "core/hex.hpp"

namespace korvu::image {

namespace {

constexpr std::uint64_t kHeader = 12;
constexpr std::uint64_t kReserveLimit = 65548;

Unexpected payload_too_large() { return fail(ErrorKind::invalid_data, "incremental frame payload exceeds size limit"); }

}  // namespace

IncrementalFrameBuffer IncrementalFrameBuffer::with_capacity(std::uint64_t max_payload) {
    IncrementalFrameBuffer b;
    b.max_payload_ = max_payload;
    const std::uint64_t frame = max_payload > std::numeric_limits<std::uint64_t>::max() - kHeader
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : max_payload + kHeader;
    b.bytes_.reserve(static_cast<std::size_t>(std::min(frame, kReserveLimit)));
    return b;
}

std::optional<std::uint32_t> IncrementalFrameBuffer::declared_payload() const {
    if (bytes_.size() < kHeader) return std::nullopt;
    return std::uint32_t(bytes_[8]) << 24 | std::uint32_t(bytes_[9]) << 16 | std::uint32_t(bytes_[10]) << 8 |
           std::uint32_t(bytes_[11]);
}

Result<void> IncrementalFrameBuffer::push(std::span<const std::uint8_t> bytes) {
    const std::uint64_t limit = max_payload_ > std::numeric_limits<std::uint64_t>::max() - kHeader
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : max_payload_ + kHeader;
    const std::uint64_t have = bytes_.size();
    const std::uint64_t total = bytes.size() > std::numeric_limits<std::uint64_t>::max() - have
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : have + bytes.size();
    if (total > limit) return fail(ErrorKind::invalid_data, "incremental frame exceeds size limit");
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    if (auto declared = declared_payload(); declared && *declared > max_payload_) return payload_too_large();
    return {};
}

Result<std::uint64_t> IncrementalFrameBuffer::bytes_needed() const {
    const auto declared = declared_payload();
    if (!declared) return kHeader - bytes_.size();
    if (*declared > max_payload_) return payload_too_large();
    const std::uint64_t frame = *declared + kHeader;
    return frame > bytes_.size() ? frame - bytes_.size() : 0;
}

Result<std::optional<protocol::HelperFrame>> take_incremental_frame(IncrementalFrameBuffer& buffer) {
    const auto declared = buffer.declared_payload();
    if (!declared) return std::optional<protocol::HelperFrame>{};
    if (*declared > buffer.max_payload_) return payload_too_large();
    const std::size_t frame = static_cast<std::size_t>(*declared + kHeader);
    if (buffer.bytes_.size() < frame) return std::optional<protocol::HelperFrame>{};
    std::vector<std::uint8_t> whole(buffer.bytes_.begin(), buffer.bytes_.begin() + static_cast<std::ptrdiff_t>(frame));
    buffer.bytes_.erase(buffer.bytes_.begin(), buffer.bytes_.begin() + static_cast<std::ptrdiff_t>(frame));
    return std::optional<protocol::HelperFrame>(TRY(protocol::decode_helper_frame(whole)));
}

Result<void> validate_bounded_stream_request(const protocol::StreamDeviceRequest& request, std::uint64_t device_size,
                                             std::uint32_t sector, StreamSpan span) {
    const auto& read = request.read;
    const auto is_hex = [](const std::string& text) {
        return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) { return hex_digit_value(c) >= 0; });
    };
    bool ok = (!request.remote_buffer_mib || (*request.remote_buffer_mib >= 64 && *request.remote_buffer_mib <= 512)) &&
              sector != 0 && (sector & (sector - 1)) == 0 && read.handle_id != 0 && !read.source_id.empty() &&
              read.source_id.size() <= 512 && is_hex(read.prefix_fingerprint);
    ok = ok && read.length >= 1 && read.length <= 16777216 && read.length % sector == 0 && read.offset % sector == 0 &&
         request.total_length != 0 && request.total_length % sector == 0;
    if (ok && span == StreamSpan::bounded) {
        const std::uint64_t chunks = request.total_length / read.length + (request.total_length % read.length != 0);
        ok = request.total_length <= 67108864 && chunks <= 64;
    }
    ok = ok && request.total_length <= std::numeric_limits<std::uint64_t>::max() - read.offset &&
         read.offset + request.total_length <= device_size;
    if (!ok) return fail(ErrorKind::invalid_input, "invalid bounded device stream range or identity");
    return {};
}

}  // namespace korvu::image
