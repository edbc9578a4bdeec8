/*
 * Runs the helper process: either one USB transport preparation, or a loop that takes request
 * frames from standard input and answers them in order on standard output. run_helper_program
 * picks the storage and calls helper_main, which chooses the mode from the arguments and turns the
 * outcome into an exit status. In the loop a failed request other than a speed test is answered
 * with an error frame and the next one is read, while a failure to read or write frames ends the
 * loop. Disk handles opened by one request stay in the loop's table for later reads and streams.
 */
#include "helper/helper_main.hpp"

#include <cstdlib>
#include <optional>
#include <variant>

#include "helper/handles.hpp"
#include "helper/stream_pipeline.hpp"
#include "helper/test_storage.hpp"
#include "linux/helper_stdio.hpp"
#include "protocol/helper_records.hpp"

namespace korvu::helper {

using protocol::FrameKind;
using protocol::HelperFrame;

namespace {

constexpr std::string_view kUsageMessage =
    "korvu-ssh-helper accepts no arguments; it uses the versioned stdin/stdout protocol\n";

using Reply = Result<std::vector<std::uint8_t>>;

// The failure passes through TRY_V into the caller's Reply, so an unexpected payload costs the
// client an error frame and not the whole session.
Result<void> require_empty(const HelperFrame& frame, const char* message) {
    if (!frame.payload.empty()) return fail(ErrorKind::invalid_data, message);
    return {};
}

// Only aes_hardware depends on the machine; the other values are fixed here, so a change in what
// the streams support must be reflected in this list.
Reply capabilities_reply(const HelperFrame& frame, const HelperEnvironment& env) {
    TRY_V(require_empty(frame, "capabilities request must be empty"));
    return protocol::encode_json_payload(protocol::HelperCapabilities{.architecture = "x86_64",
                                                                      .aes_hardware = env.aes_hardware,
                                                                      .device_streaming = true,
                                                                      .continuous_device_streaming = true,
                                                                      .configurable_stream_buffer = true});
}

Reply inventory_reply(const HelperFrame& frame, HelperEnvironment& env) {
    TRY_V(require_empty(frame, "inventory request must be empty"));
    const auto disks = TRY(env.storage.build_remote_inventory());
    return protocol::encode_remote_inventory(disks);
}

Reply open_reply(const HelperFrame& frame, HelperEnvironment& env, HandleTable& handles) {
    const auto request = TRY(protocol::decode_json_payload<protocol::OpenDeviceRequest>(frame.payload));
    const auto opened = TRY(open_remote_disk(env.storage, handles, request));
    return protocol::encode_json_payload(opened);
}

// Flushes after the frame because the loop goes straight back to a read that may block; a reply
// left in a buffer would keep the client waiting for it.
Result<void> write_reply(protocol::FrameSink& out, FrameKind kind, std::uint32_t id,
                         std::span<const std::uint8_t> payload) {
    TRY_V(protocol::write_helper_frame(out, kind, id, payload));
    return out.flush();
}

// Success means that the error frame went out, so the loop carries on after a refused request and
// stops only when even the refusal cannot be written.
Result<void> write_error(protocol::FrameSink& out, std::uint32_t id, const Error& error) {
    return write_reply(out, FrameKind::Error, id, protocol::build_error_payload(error));
}

class RequestLoop {
public:
    RequestLoop(protocol::FrameInput& input, protocol::FrameSink& out, HelperEnvironment& env)
        : reader_(input), out_(out), env_(env) {}

    Result<void> run() {
        for (;;) {
            HelperFrame frame;
            // A stream that reads ahead may take a frame that is not a stream request. It is
            // parked, and it must be served before the reader is asked again or requests would be
            // answered out of order.
            if (parked_) {
                frame = std::move(*parked_);
                // Moving out of the optional leaves it engaged, so without the reset the same slot
                // would be served again on the next turn.
                parked_.reset();
            } else {
                auto next = TRY(reader_.read());
                // The end of the input between frames is the normal way to finish and leads to
                // exit status 0.
                if (std::holds_alternative<protocol::EndOfFrames>(next)) return {};
                frame = std::move(std::get<HelperFrame>(next));
            }
            TRY_V(serve(frame));
        }
    }

private:
    Result<void> serve(const HelperFrame& frame) {
        // These kinds write several frames of their own and therefore bypass answer(), which
        // yields exactly one reply. A speed test error is returned to run() and ends the loop,
        // unlike the stream errors, which stream() turns into error frames.
        switch (frame.kind) {
            case FrameKind::SpeedTest: return run_speed_test(frame, out_);
            case FrameKind::BoundedStream:
            case FrameKind::ContinuousStream: return stream(frame);
            default: break;
        }
        auto [kind, reply] = answer(frame);
        if (!reply) return write_error(out_, frame.request_id, reply.error());
        return write_reply(out_, kind, frame.request_id, *reply);
    }

    // Pairs the frame kind of a successful reply with the result. The kind counts only on success:
    // serve() sends a failure as an Error frame whatever kind stands beside it.
    std::pair<FrameKind, Reply> answer(const HelperFrame& frame) {
        switch (frame.kind) {
            case FrameKind::RemoteFileSize: return {FrameKind::RemoteFileSizeReply, remote_file_size_reply(frame.payload)};
            case FrameKind::RemoteFileRead: return {FrameKind::DataReply, remote_file_read_reply(frame.payload)};
            case FrameKind::Inventory: return {FrameKind::InventoryReply, inventory_reply(frame, env_)};
            case FrameKind::OpenDevice: return {FrameKind::DeviceOpenedReply, open_reply(frame, env_, handles_)};
            case FrameKind::ReadDevice: return {FrameKind::DataReply, read_device_reply(handles_, frame.payload)};
            case FrameKind::Capabilities: return {FrameKind::CapabilitiesReply, capabilities_reply(frame, env_)};
            default: return {FrameKind::Error, fail(ErrorKind::invalid_data, "request frame kind required")};
        }
    }

    // Decodes and checks the first request before any thread is started, then blocks until the
    // pipeline has finished. Later stream requests may be consumed by that same pipeline and then
    // do not come back through serve().
    Result<void> stream(const HelperFrame& frame) {
        const StreamLimits limits = stream_limits_from(frame.kind == FrameKind::ContinuousStream);
        auto request = protocol::decode_json_payload<protocol::StreamDeviceRequest>(frame.payload);
        if (!request) return write_error(out_, frame.request_id, request.error());
        if (auto ok = check_stream_request_against_handle(handles_, *request, limits); !ok)
            return write_error(out_, frame.request_id, ok.error());
        // The encoder count follows the first request's codec and stays the same for the requests
        // that the pipeline takes over afterwards.
        const unsigned encoders = stream_encoder_count(request->read.codec, env_.available_cpus);
        StreamContext context{handles_, reader_, parked_, env_.available_cpus};
        auto done = prepare_stream(StreamRequest{std::move(*request), frame.request_id, limits}, out_, encoders,
                                   context);
        // The failing request need not be the one that started the stream: if request 7 started it
        // and request 8 was read ahead and refused, the error frame carries 8.
        if (!done) return write_error(out_, done.error().id, done.error().error);
        return {};
    }

    protocol::IncrementalFrameReader reader_;
    protocol::FrameSink& out_;
    HelperEnvironment& env_;
    HandleTable handles_;
    std::optional<HelperFrame> parked_;
};

// USB identity: the same hardware, wherever and under whatever name it shows up now.
bool same_usb_identity(const protocol::RemoteDisk& a, const protocol::RemoteDisk& b) {
    // Both connections are tested before they are dereferenced, so a disk without one does not
    // match. Both must also be on the USB bus.
    return a.serial == b.serial && a.model == b.model && a.size_bytes == b.size_bytes &&
           a.logical_sector_bytes == b.logical_sector_bytes && a.prefix_fingerprint == b.prefix_fingerprint &&
           a.connection && b.connection && a.connection->bus == protocol::ConnectionBus::usb &&
           b.connection->bus == protocol::ConnectionBus::usb && a.connection->vendor_id == b.connection->vendor_id &&
           a.connection->product_id == b.connection->product_id;
}

// Handles one preparation: ready line, length-prefixed JSON request, match against a fresh
// inventory, rebind, then comparison of the returned device with the requested one. Success
// produces no output beyond the ready line; the exit status carries the result.
Result<void> prepare_usb(HelperEnvironment& env) {
    constexpr std::string_view ready = "KORVU_USB_PREPARE_READY_V1\n";
    linux_io::StandardOutput out;
    TRY_V(out.write_all(std::span(reinterpret_cast<const std::uint8_t*>(ready.data()), ready.size())));
    // The ready line must leave before the blocking read below, because a peer may hold its
    // request back until it has seen it.
    TRY_V(out.flush());
    auto input = linux_io::borrow_standard_input();
    std::uint8_t length_bytes[4];
    TRY_V(input->read_exact(length_bytes));
    // The length is big-endian: bytes 00 00 01 02 give 258. Each of the upper three bytes is
    // widened before its shift so that the arithmetic stays unsigned.
    const std::uint32_t n = std::uint32_t(length_bytes[0]) << 24 | std::uint32_t(length_bytes[1]) << 16 |
                            std::uint32_t(length_bytes[2]) << 8 | length_bytes[3];
    // Checked before the allocation, so the body buffer is between 1 and 65536 bytes.
    if (n < 1 || n > 65536) return fail(ErrorKind::invalid_data, "invalid USB preparation request length");
    std::vector<std::uint8_t> body(n);
    TRY_V(input->read_exact(body));
    const auto request = TRY(protocol::decode_json_payload<protocol::PrepareUsbTransportRequest>(body));
    const protocol::RemoteDisk& wanted = request.disk;
    TRY_V(protocol::validate_remote_disk(wanted));
    const auto inventory = TRY(env.storage.build_remote_inventory());
    // Points into `inventory`, which therefore has to stay alive and unchanged until the record
    // has been built.
    const protocol::RemoteDisk* match = nullptr;
    for (const auto& d : inventory) {
        if (!same_usb_identity(d, wanted)) continue;
        // The search goes on after the first hit on purpose: two devices with equal identity
        // cannot be told apart, and rebinding either could hit the wrong one.
        if (match) return fail(ErrorKind::invalid_data, "selected USB identity is ambiguous; refresh inventory");
        match = &d;
    }
    if (!match) return fail(ErrorKind::invalid_data, "selected USB identity changed; refresh inventory");
    // Built from the fresh inventory entry and not from the request, so the storage layer gets the
    // disk as it is attached now.
    const auto record = TRY(remote_disk_to_selection(*match));
    const auto back = TRY(env.storage.prepare_usb_transport(record, protocol::UsbTransportMode::force_bulk));
    if (back.transport_kind != protocol::TransportKind::usb || !back.usb_ancestry_verified)
        return fail(ErrorKind::invalid_data, "prepared device is no longer a verified external USB disk");
    if (!back.connection) return fail(ErrorKind::invalid_data, "USB transport is unavailable after rebind");
    const auto& c = *back.connection;
    // wanted.connection is known to be set: same_usb_identity matches only when both disks have
    // one.
    const auto& wc = *wanted.connection;
    if (c.active_transport != protocol::UsbTransport::bulk_only || c.vendor_id != wc.vendor_id ||
        c.product_id != wc.product_id || back.serial != wanted.serial || back.size_bytes != wanted.size_bytes ||
        back.model != wanted.model)
        return fail(ErrorKind::invalid_data, "USB device did not return as the same Bulk-Only hardware");
    return {};
}

}  // namespace

Result<void> run_request_loop(protocol::FrameInput& input, protocol::FrameSink& out, HelperEnvironment& env) {
    RequestLoop loop(input, out, env);
    return loop.run();
}

int helper_main(std::span<const std::string_view> args, HelperEnvironment& env) {
    // The option counts only as the sole argument; together with another argument it falls through
    // to the usage error.
    if (args.size() == 1 && args[0] == "--prepare-usb-transport") {
        if (auto done = prepare_usb(env); !done) {
            linux_io::write_standard_error(
                fmt::format("korvu-ssh-helper USB transport preparation failed: {}\n", done.error().message()));
            return kExitFailure;
        }
        return kExitOk;
    }
    if (!args.empty()) {
        linux_io::write_standard_error(kUsageMessage);
        return kExitUsage;
    }
    // The lambda gives TRY a function that returns a Result, and it ends the lifetime of input and
    // output before a failure is reported.
    Result<void> done = [&]() -> Result<void> {
        auto input = TRY(linux_io::duplicate_standard_input());
        linux_io::enlarge_output_pipe();
        linux_io::StandardOutput out;
        return run_request_loop(*input, out, env);
    }();
    if (!done) {
        linux_io::write_standard_error(fmt::format("korvu-ssh-helper protocol failure: {}\n", done.error().message()));
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace korvu::helper

namespace korvu::helper {

int run_helper_program(int argc, char** argv) {
    // A closed standard output must surface as a failed write (exit status 1), not end the process.
    linux_io::ignore_broken_pipe();
    // argc may be 0, and then there is no program name to skip; starting at argv + 1 would put the
    // start of the range behind its end.
    std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::unique_ptr<HelperStorage> storage;
#if KORVU_TEST_HOOKS
    if (const char* described = std::getenv(kDescribedDisksVariable)) {
        auto made = make_described_storage(described);
        // A bad description ends the program instead of falling back to the machine's own disks.
        if (!made) {
            linux_io::write_standard_error(made.error().message() + "\n");
            return kExitFailure;
        }
        storage = std::move(*made);
    }
#endif
    if (!storage) storage = make_linux_storage();
    // The environment only refers to the storage, so `storage` must outlive the helper_main call.
    HelperEnvironment env{*storage, linux_io::available_processors(), linux_io::processor_has_aes()};
    return helper_main(args, env);
}

}  // namespace korvu::helper
