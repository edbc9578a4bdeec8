/*
 * Sends one request over a helper channel and judges what comes back, and checks each frame of a
 * device stream against what was asked for. Single requests run as a step on the session's runtime
 * while the caller blocks. Stream frames are handed in by the caller, acknowledgement first, then
 * chunks, then the end marker, and are matched against a StreamPlan that is only read here, so the
 * caller has to move its next offset on between chunks. Errors come back as results, mostly
 * invalid data when a reply does not fit.
 */
#include <algorithm>

#include "image/transport_frame.hpp"
#include "ssh/remote_source.hpp"
#include "ssh/stream_receive.hpp"

namespace korvu::ssh {
namespace {

// Both stream requests are answered by the same acknowledgement kind. When *allowed comes back
// false, the returned kind is just the request handed back and must not be used.
FrameKind reply_kind_of(FrameKind request, bool* allowed) {
    *allowed = true;
    switch (request) {
        case FrameKind::RemoteFileSize: return FrameKind::RemoteFileSizeReply;
        case FrameKind::Inventory: return FrameKind::InventoryReply;
        case FrameKind::OpenDevice: return FrameKind::DeviceOpenedReply;
        case FrameKind::SpeedTest: return FrameKind::SpeedTestStart;
        case FrameKind::BoundedStream:
        case FrameKind::ContinuousStream: return FrameKind::StreamAck;
        default: *allowed = false; return request;
    }
}

}  // namespace

// Must not be called from work already running on this session's runtime: the step is queued on
// the same strand, so the blocking wait would never end.
Result<HelperFrame> exchange_helper_request(SshTransport& transport, HelperFrame request) {
    bool allowed = false;
    const FrameKind expected = reply_kind_of(request.kind, &allowed);
    if (!allowed) return fail(ErrorKind::invalid_input, "unsupported helper request");
    if (!transport.helper_channel || !transport.session) return fail(ErrorKind::not_connected, "SSH channel is closed");
    SshChannel* channel = transport.helper_channel.get();
    const CancelFlag cancel = transport.session->cancel_flag();
    const CancelFlag stop = transport.cancel;
    const StatusChannel status = transport.session->status();
    // Read before the request is moved into the step below, because the reply is still checked
    // against this id afterwards.
    const std::uint32_t id = request.request_id;
    // No watch flag is given to run, so it returns only once the step has finished; that keeps the
    // raw channel pointer valid inside the step. Cancellation goes through the two flags passed to
    // the exchange instead.
    auto reply = TRY(transport.session->runtime()->run<HelperFrame>(
        [channel, request = std::move(request), cancel, stop, status]() {
            return exchange_request_cancellable(*channel, request, cancel, stop, status);
        }));
    auto payload = TRY(decode_helper_response(HelperFrame{reply.kind, reply.request_id, reply.payload}, expected, id));
    return HelperFrame{expected, id, std::move(payload)};
}

bool is_helper_permission_denied(const Error& error) {
    constexpr std::string_view prefix = "remote helper error: ";
    return error.kind() == ErrorKind::permission_denied && error.message().size() > prefix.size() &&
           error.message().starts_with(prefix);
}

bool same_remote_disk_identity(const protocol::RemoteDisk& candidate, const protocol::RemoteDisk& target) {
    if (candidate.serial != target.serial || candidate.prefix_fingerprint != target.prefix_fingerprint ||
        candidate.model != target.model || candidate.size_bytes != target.size_bytes ||
        candidate.logical_sector_bytes != target.logical_sector_bytes) {
        return false;
    }
    // Without connection details on both sides there is no match, even if serial, model and sizes
    // agree.
    if (!candidate.connection || !target.connection) return false;
    const auto& c = *candidate.connection;
    const auto& t = *target.connection;
    if (c.bus == protocol::ConnectionBus::unknown || c.bus != t.bus) return false;
    // Vendor and product ids count only if the target has them; a candidate lacking an id the
    // target has is rejected.
    if (t.vendor_id && c.vendor_id != t.vendor_id) return false;
    if (t.product_id && c.product_id != t.product_id) return false;
    return true;
}

Result<void> check_stream_acknowledgement(const HelperFrame& frame, std::uint32_t request_id,
                                          const protocol::StreamDeviceRequest& sent) {
    auto payload = TRY(decode_helper_response(frame, FrameKind::StreamAck, request_id));
    auto echoed = TRY(protocol::decode_json_payload<protocol::StreamDeviceRequest>(payload));
    if (!(echoed == sent)) return fail(ErrorKind::invalid_data, "device stream acknowledgement mismatch");
    return {};
}

Result<std::vector<std::uint8_t>> check_stream_chunk_frame(HelperFrame frame, const StreamPlan& plan) {
    auto payload = TRY(decode_helper_response(std::move(frame), FrameKind::StreamChunk, plan.request_id));
    // Clamped to zero because the unsigned subtraction would wrap once next has passed end.
    const std::uint64_t left = plan.end > plan.next ? plan.end - plan.next : 0;
    // With next 1,000, end 1,500 and a chunk length of 4,096, 500 bytes are left and the payload
    // may hold up to 66,100.
    const std::uint64_t bound = std::min<std::uint64_t>(left, plan.chunk_length) + 65'600;
    // The size tests come first, so the eight offset bytes are known to be there when they are
    // read.
    if (payload.size() <= 17 || payload.size() > bound || protocol::read_u64_be(payload) != plan.next) {
        return fail(ErrorKind::invalid_data, "invalid device stream offset or frame bound");
    }
    return payload;
}

Result<protocol::VerifiedDataBlock> decode_stream_chunk(HelperFrame frame, const StreamPlan& plan) {
    auto payload = TRY(check_stream_chunk_frame(std::move(frame), plan));
    const std::uint64_t left = plan.end - plan.next;
    // The last chunk may be shorter: with end 10,000, next 8,192 and a chunk length of 4,096,
    // exactly 1,808 bytes are expected.
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(left, plan.chunk_length));
    // Skips the eight offset bytes, which the frame check has already compared with plan.next.
    auto block = TRY(verify_data_response(std::span(payload).subspan(8), plan.codec, plan.checksum, length, plan.next,
                                          plan.level));
    if (block.bytes->size() != length) return fail(ErrorKind::invalid_data, "short device stream chunk");
    return block;
}

Result<void> check_stream_end_frame(const HelperFrame& frame, const StreamPlan& plan) {
    auto payload = TRY(decode_helper_response(frame, FrameKind::StreamEnd, plan.request_id));
    if (payload.size() != 8 || protocol::read_u64_be(payload) != plan.end) {
        return fail(ErrorKind::invalid_data, "invalid device stream end marker");
    }
    return {};
}

Result<protocol::VerifiedDataBlock> verify_data_response(std::span<const std::uint8_t> payload,
                                                         image::TransportCodec codec, bool checksum,
                                                         std::size_t max_length, std::uint64_t offset,
                                                         std::int32_t level) {
    protocol::DataExpectation expect{static_cast<std::uint8_t>(codec), checksum, max_length, offset, level};
    return protocol::verify_data_response(payload, expect,
                                          [](std::span<const std::uint8_t> frame) -> Result<protocol::DecodedTransportPayload> {
                                              auto d = TRY(image::decode_transport_frame(frame));
                                              return protocol::DecodedTransportPayload{
                                                  static_cast<std::uint8_t>(d.codec), std::move(d.bytes)};
                                          });
}

}  // namespace korvu::ssh
