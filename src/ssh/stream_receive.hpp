#pragma once

// The receive side of the helper exchanges: request/response exchanges with their limits, the device
// stream's frame checks and receive steps, the "ssh-frame-receive" worker, the drain of an unwanted stream,
// the end of an abandoned stream's input and the speed test's frame reader. Everything that touches a
// channel runs on the session's runtime.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/pipeline.hpp"
#include "protocol/helper_frame.hpp"
#include "ssh/connection.hpp"
#include "ssh/helper_io.hpp"
#include "ssh/runtime.hpp"

namespace korvu::ssh {

Result<HelperFrame> exchange_request(SshChannel& channel, const HelperFrame& request, const CancelFlag& cancel,
                                     const StatusChannel& status = {});
// As exchange_request; a set `extra` flag ends the wait for the reply with interrupted "SSH operation cancelled".
Result<HelperFrame> exchange_request_cancellable(SshChannel& channel, const HelperFrame& request,
                                                 const CancelFlag& cancel, const CancelFlag& extra,
                                                 const StatusChannel& status = {});
// One reply within `timeout` (timed out "SSH operation timed out"); a time-out too large for the clock
// means none.
Result<HelperFrame> receive_with_timeout(SshChannel& channel, Clock::duration timeout, const CancelFlag& cancel,
                                         const StatusChannel& status = {});

struct StreamPosition {
    std::uint64_t position = 0;
    std::uint64_t end = 0;
    std::uint64_t chunk_size = 0;
    std::uint32_t request_id = 0;
    void advance() { position += std::min(end - position, chunk_size); }
};

// A data frame of the stream at its position: its payload (offset first), else invalid data "invalid device
// stream offset or frame bound"; an error frame of the stream becomes the helper's error.
Result<std::vector<std::uint8_t>> check_stream_chunk_frame(HelperFrame frame, const StreamPosition& at);
// The end marker: exactly the end offset, else invalid data "invalid device stream end marker".
Result<void> check_stream_end_marker(HelperFrame frame, const StreamPosition& at);
Result<void> receive_end_marker(SshChannel& channel, const StreamPosition& at, const CancelFlag& cancel);

// Receive steps of the stream worker: the session's cancel flag ("SSH operation cancelled"), then the
// worker's stop flag ("wire receive cancelled"), then the frame.
Result<std::vector<std::uint8_t>> receive_stream_frame(SshChannel& channel, const StreamPosition& at,
                                                       const CancelFlag& cancel, const CancelFlag& stop);
Result<void> receive_stream_end_marker(SshChannel& channel, const StreamPosition& at, const CancelFlag& cancel,
                                       const CancelFlag& stop);

// Receives and drops the rest of a stream up to its end marker; the payload bytes drained.
Result<std::uint64_t> drain_stream_frames(SshChannel& channel, StreamPosition& at,
                                          std::optional<Clock::duration> timeout, const CancelFlag& cancel);

// Ends the helper's input of an abandoned stream (within 250 ms, outcome ignored) and drops the channel.
void close_aborted_stream_input(std::unique_ptr<SshChannel> channel);

// The stream's frames, in order; an error item may follow the last frame.
using FrameQueue = BoundedQueue<Result<std::vector<std::uint8_t>>>;

// The "ssh-frame-receive" thread of one streamed copy: receives the stream's frames in order on the
// runtime, counts their payload bytes, queues each frame (or the first error), checks the end marker and
// hands the channel back on success.
class WireConsumer {
public:
    WireConsumer(std::shared_ptr<SessionRuntime> runtime, std::unique_ptr<SshChannel> channel, StreamPosition at,
                 CancelFlag cancel, std::shared_ptr<std::atomic<std::uint64_t>> received, std::size_t queue_items);
    ~WireConsumer();
    FrameQueue& frames() { return *queue_; }
    // Sets the stop flag, closes the receiving end and joins the thread; its result is returned.
    Result<std::unique_ptr<SshChannel>> stop();
    // Waits for the thread's own end.
    Result<std::unique_ptr<SshChannel>> join();

private:
    void run();

    std::shared_ptr<SessionRuntime> runtime_;
    std::unique_ptr<SshChannel> channel_;
    StreamPosition at_;
    CancelFlag cancel_;
    CancelFlag stop_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<std::uint64_t>> received_;
    std::shared_ptr<FrameQueue> queue_;
    std::optional<Result<std::unique_ptr<SshChannel>>> result_;
    std::thread thread_;
};

// The speed test's frames through an incremental buffer: reads of at most 16 KiB, never past the frame.
struct SpeedTestReader {
    protocol::FrameAccumulator buffer;
    explicit SpeedTestReader(std::uint32_t payload_cap) : buffer(payload_cap) {}
};
// would block "speed-test stream idle" after 100 ms without a byte; unexpected end of data "speed-test stream
// closed mid-frame"; a set cancel flag gives interrupted "speed test stopped".
Result<HelperFrame> read_speed_test_frame(SshChannel& channel, SpeedTestReader& reader, const CancelFlag& cancel);

}  // namespace korvu::ssh
