/*
 * Opens a job's disk on a remote machine over SSH and adapts the transport to the interface the
 * job reads from. Opening fills the transport arguments, negotiates a cipher, copies out the
 * connection's facts and then moves the transport into an SshJobSource, which owns it from there
 * on. That source seeks, tunes streaming and hands over frames the remote side has already
 * encoded. Listing disks needs only the session, so its transport is dropped early.
 */
#include "transfer/ssh_connector.hpp"

#include <limits>

#include "ssh/remote_source.hpp"

namespace korvu::transfer {

ssh::TransferOptions to_ssh_options(const TransferOptions& o) {
    ssh::TransferOptions out;
    // The cast carries the numeric value across, so both compression enums must keep the same
    // numbering; reordering one would silently select another codec.
    out.compression = static_cast<ssh::TransferCompression>(o.compression);
    out.compression_level = o.compression_level;
    out.chunk_size = o.chunk_size;
    out.checksum = o.checksum;
    return out;
}

Result<void> SshJobSource::set_position(std::uint64_t offset) {
    // The transport takes a signed offset. 2^63 - 1 still passes, while 2^63 would turn negative
    // in the cast below.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail(ErrorKind::invalid_input, "remote seek is outside the supported range");
    }
    TRY(transport_.seek(ssh::SeekFrom::start, static_cast<std::int64_t>(offset)));
    return {};
}

// Takes the transport's last data response and turns it into a candidate for storing unchanged.
// The digest is noted before the reuse test, so a block that yields no candidate is still recorded
// in `verified_`.
std::optional<EncodedFrameCandidate> SshJobSource::take_completed_frame() {
    auto block = transport_.take_last_data_response();
    if (block) verified_.note(block->bytes, block->decoded_sha256);
    if (!block || !block->reusable || !block->bytes) return std::nullopt;
    EncodedFrameCandidate c;
    c.encoded = std::move(block->encoded_body);
    c.codec = block->codec;
    c.level = block->level;
    c.source_offset = block->offset;
    c.decoded = block->bytes;
    DecodeProof proof;
    // Must share the pointer given to `c.decoded`, because the proof is matched by the chunk's
    // identity; an equal copy of the bytes would not match.
    proof.decoded = block->bytes;
    proof.encoded_sha256 = block->reusable->body_sha256;
    proof.codec = block->reusable->codec;
    proof.level = block->reusable->level;
    c.proof = proof;
    return c;
}

Result<void> SshJobSource::configure_image_stream(const ImageStreamSettings& s) {
    TRY_V(transport_.set_remote_buffer_mib(s.remote_buffer_mib));
    TRY_V(transport_.set_receive_buffer_mib(s.receive_buffer_mib));
    TRY_V(transport_.set_stream_boundary(s.stream_boundary));
    // Continuous streaming is switched on only when both capabilities are reported. A failing step
    // returns at once and leaves the earlier settings applied.
    if (transport_.capabilities.device_streaming) {
        TRY_V(transport_.enable_device_streaming(true));
        TRY_V(transport_.end_device_stream());
        TRY_V(transport_.enable_stream_pipelining(true));
        if (transport_.capabilities.continuous_device_streaming) TRY_V(transport_.enable_continuous_streaming(true));
    }
    return {};
}

namespace {

ssh::SshEndpointConfig session_endpoint(const ssh::SshConnectRequest& r) {
    ssh::SshEndpointConfig e;
    e.host = r.host;
    e.port = r.port;
    e.username = r.username;
    if (const auto* key = std::get_if<ssh::KeySecret>(&r.auth)) {
        e.auth = ssh::PrivateKeyAuth{key->key_path};
    } else {
        // Whatever is not a key becomes an empty PasswordAuth, so the endpoint description says
        // how to log in without carrying the password.
        e.auth = ssh::PasswordAuth{};
    }
    e.known_hosts_path = r.known_hosts_path;
    e.cipher = r.cipher;
    e.ignore_host_key_verification = r.ignore_host_key_verification;
    return e;
}

}  // namespace

Result<OpenedRemoteSource> SshRemoteConnector::open_job_source(const JobConnectRequest& request,
                                                               const SshJobConfig& job) {
    ssh::OpenTransportArgs args;
    // Points into the caller's request, which therefore has to stay alive while the transport is
    // being started.
    args.request = &request.request;
    args.helper_path = job.helper_binary;
    args.options = to_ssh_options(job.transfer);
    args.remote_disk = job.source;
    args.usb_prepared = job.source_usb_transport == UsbTransportMode::force_bulk;
    args.pinned = request.pinned;
    args.cancel = request.request.cancel;
    ssh::SshTransport transport = TRY(ssh::negotiate_cipher_and_start(std::move(args)));
    OpenedRemoteSource out;
    out.host_key_fingerprint = transport.accepted_host_key.fingerprint;
    out.negotiated_cipher = transport.negotiated_cipher;
    out.session_endpoint = session_endpoint(request.request);
    // Zero for size and sector size means the transport opened no disk. These facts are read
    // before the move into SshJobSource below, after which `transport` must not be used.
    out.opened_size = transport.opened_disk ? transport.source_size() : 0;
    out.opened_sector_size = transport.opened_disk ? transport.logical_sector_size() : 0;
    out.source = std::make_unique<SshJobSource>(std::move(transport));
    return out;
}

Result<std::vector<protocol::RemoteDisk>> SshRemoteConnector::list_remote_disks(const JobConnectRequest& request,
                                                                                const fs::path& helper_binary) {
    ssh::OpenTransportArgs args;
    args.request = &request.request;
    args.helper_path = helper_binary;
    args.options = ssh::TransferOptions{ssh::TransferCompression::lz4, 0, 4u << 20, true};
    args.cancel = request.request.cancel;
    // Declared outside the block so that the session handle outlives the transport, which is
    // destroyed at the closing brace, before the disks are listed.
    ssh::SessionHandle session;
    {
        ssh::SshTransport transport = TRY(ssh::negotiate_cipher_and_start(std::move(args)));
        transport.abort_device_stream();
        session = transport.session;
    }
    return ssh::list_remote_disks(session, request.request.cancel);
}

}  // namespace korvu::transfer
