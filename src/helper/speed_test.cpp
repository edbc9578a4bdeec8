/*
 * Sends one random block over and over between a start and an end frame for a requested time,
 * which lets the receiver measure the throughput of the channel.
 */
#include <chrono>
#include <vector>

#include "core/clock.hpp"
#include "core/random.hpp"
#include "helper/helper_main.hpp"
#include "protocol/helper_records.hpp"

namespace korvu::helper {

using protocol::FrameKind;

inline constexpr std::size_t kSpeedTestBlock = 65536;

Result<void> run_speed_test(const protocol::HelperFrame& frame, protocol::FrameSink& out) {
    const auto request = TRY(protocol::decode_json_payload<protocol::SpeedTestRequest>(frame.payload));
    const unsigned seconds = request.duration_seconds;
    // Refused before the start frame, so an unsupported duration leaves no half-open test behind.
    if (seconds != 5 && seconds != 10 && seconds != 30)
        return fail(ErrorKind::invalid_input, "unsupported speed test duration");
    TRY_V(protocol::write_helper_frame(out, FrameKind::SpeedTestStart, frame.request_id, {}));
    TRY_V(out.flush());
    std::vector<std::uint8_t> block(kSpeedTestBlock);
    // Filled once, outside the timed part. Random bytes hardly compress, so a compressing channel
    // cannot inflate the result.
    if (auto filled = random_bytes(block); !filled) return fail(ErrorKind::other, filled.error().message());
    const Clock& clock = system_clock();
    // The deadline is tested between blocks, so the last block may finish after it.
    const auto deadline = clock.monotonic() + std::chrono::seconds(seconds);
    // Each block is flushed before the clock is read again, so the channel's back-pressure sets the pace.
    while (clock.monotonic() < deadline) {
        TRY_V(protocol::write_helper_frame(out, FrameKind::SpeedTestData, frame.request_id, block));
        TRY_V(out.flush());
    }
    TRY_V(protocol::write_helper_frame(out, FrameKind::SpeedTestEnd, frame.request_id, {}));
    return out.flush();
}

}  // namespace korvu::helper
