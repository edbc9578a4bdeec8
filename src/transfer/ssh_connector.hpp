/*
 * Adapts one SSH transport to the job's source interface. Position, sizes, counters and block
 * reads pass straight to the transport, so the source declares no cursor of its own that could
 * drift from it. Digest questions go to a separate member. The connector declares no data members,
 * so its calls work from their arguments.
 */
#pragma once

// The job's remote side over SSH: the opened remote disk as the job's sequential source, and the
// connector that opens it (or lists the remote disks) through the SSH transport.

#include <memory>

#include "ssh/session.hpp"
#include "transfer/job_start.hpp"

namespace korvu::transfer {

ssh::TransferOptions to_ssh_options(const TransferOptions& options);

class SshJobSource final : public SequentialSource {
public:
    // Takes the transport by value and moves it in, so the source owns it for its whole life.
    explicit SshJobSource(ssh::SshTransport transport) : transport_(std::move(transport)) {}
    std::uint64_t position() const override { return transport_.position(); }
    Result<void> set_position(std::uint64_t offset) override;
    Result<std::size_t> read(std::span<std::uint8_t> buffer) override { return transport_.read(buffer); }
    Result<std::optional<SharedChunk>> read_whole_block(std::size_t length) override {
        return transport_.read_whole_block(length);
    }
    std::uint64_t size_bytes() const override { return transport_.source_size(); }
    std::uint32_t logical_sector_size() const override { return transport_.logical_sector_size(); }
    std::uint64_t received_bytes() const override { return transport_.received_bytes(); }
    std::optional<EncodedFrameCandidate> take_completed_frame() override;
    std::optional<Sha256Digest> verified_digest(const SharedChunk& bytes) const override { return verified_.of(bytes); }
    Result<void> configure_image_stream(const ImageStreamSettings& settings) override;
    // The reference points into this object and must not outlive it. Reads made through it act on
    // the same transport that position() reports on.
    ssh::SshTransport& transport() { return transport_; }

private:
    ssh::SshTransport transport_;
    VerifiedBlockDigest verified_;
};

class SshRemoteConnector final : public RemoteConnector {
public:
    Result<OpenedRemoteSource> open_job_source(const JobConnectRequest& request, const SshJobConfig& job) override;
    Result<std::vector<protocol::RemoteDisk>> list_remote_disks(const JobConnectRequest& request,
                                                                const fs::path& helper_binary) override;
};

}  // namespace korvu::transfer
