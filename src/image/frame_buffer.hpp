#pragma once

// The receiving and requesting side of a remote disk stream: helper frames assembled from pieces of any
// size without ever letting one frame grow past the caller's limit, and a stream request checked against
// the opened disk with the bounds the helper itself applies, so a request it would refuse is refused here
// first, with the same message.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "protocol/helper_frame.hpp"
#include "protocol/helper_records.hpp"

namespace korvu::image {

class IncrementalFrameBuffer {
public:
    // Room for min(max_payload + 12, 65,548) bytes is reserved.
    static IncrementalFrameBuffer with_capacity(std::uint64_t max_payload);

    //   invalid data: "incremental frame exceeds size limit" (nothing appended),
    //                 "incremental frame payload exceeds size limit" (the bytes stay appended)
    Result<void> push(std::span<const std::uint8_t> bytes);
    // Bytes still missing from the frame at the front; 0 when it is whole.
    Result<std::uint64_t> bytes_needed() const;

    std::uint64_t max_payload() const { return max_payload_; }
    std::size_t buffered() const { return bytes_.size(); }

private:
    friend Result<std::optional<protocol::HelperFrame>> take_incremental_frame(IncrementalFrameBuffer& buffer);
    std::optional<std::uint32_t> declared_payload() const;

    std::vector<std::uint8_t> bytes_;
    std::uint64_t max_payload_ = 0;
};

// nullopt while more bytes are needed; otherwise the first frame, removed from the buffer and decoded.
Result<std::optional<protocol::HelperFrame>> take_incremental_frame(IncrementalFrameBuffer& buffer);

// A bounded stream is also held to the bounded limits of length and chunk count; a continuous one is not.
enum class StreamSpan { bounded, continuous };

// Invalid input "invalid bounded device stream range or identity" unless the request fits the device.
Result<void> validate_bounded_stream_request(const protocol::StreamDeviceRequest& request, std::uint64_t device_size,
                                             std::uint32_t logical_sector_size, StreamSpan span);

}  // namespace korvu::image
