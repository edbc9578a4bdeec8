#pragma once

// Streams a range of an open disk as one kind-137 acknowledgement, kind-138 chunks in offset order and a
// kind-139 end frame per request, reading ahead on a producer thread and compressing on one or two
// encoder threads under two buffer budgets. Follow-up stream requests are served by the same threads;
// a request of another kind ends the pipeline and is parked for the request loop.

#include <cstdint>
#include <optional>

#include "helper/handles.hpp"
#include "helper/request_error.hpp"
#include "protocol/helper_frame.hpp"
#include "protocol/helper_records.hpp"

namespace korvu::helper {

inline constexpr std::uint64_t kDefaultRemoteBufferBytes = 268435456;
inline constexpr std::uint64_t kEncodingSlackBytes = 4104;

struct StreamRequest {
    protocol::StreamDeviceRequest request;
    std::uint32_t id = 0;
    StreamLimits limits = StreamLimits::bounded;
};

// What the pipeline borrows from the request loop while it runs.
struct StreamContext {
    HandleTable& handles;
    protocol::IncrementalFrameReader& reader;
    std::optional<protocol::HelperFrame>& parked;
    unsigned available_cpus = 1;
};

struct PipelineShape {
    std::uint64_t budget_bytes = 0;
    std::uint64_t chunk_bytes = 0;
    std::size_t queue_depth = 0;
};
PipelineShape pipeline_shape(const protocol::StreamDeviceRequest& first, unsigned encoders);

// The encoder count the request loop chooses: 2 for a compressing codec with 4 or more processors, else 1.
unsigned stream_encoder_count(std::uint8_t codec, unsigned available_cpus);

// Runs until the pipeline has ended and every thread is joined. A failure carries the id of the request it
// belongs to (the first request's for failures of the pipeline itself).
RequestResult<void> prepare_stream(const StreamRequest& first, protocol::FrameSink& out, unsigned encoders,
                                   StreamContext& context);

// The next stream request from the input while a stream runs (end of input, or another kind parked: none).
RequestResult<std::optional<StreamRequest>> next_stream_request(StreamContext& context, std::uint32_t current_id,
                                                                const std::atomic<bool>* stop);

}  // namespace korvu::helper
