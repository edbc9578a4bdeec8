#pragma once

// Reading remote disks and files through an open session: the inventory, re-identifying and opening a
// disk (with its USB preparation and the slow-USB question), a file's size, the checks every helper
// response passes, and the recovery of a broken connection.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "image/transport_frame.hpp"
#include "protocol/data_payload.hpp"
#include "protocol/helper_records.hpp"
#include "ssh/session.hpp"

namespace korvu::ssh {

// ------------------------------------------------------------------------------------ inventory, open

// At most 128 disks; a helper that may not list them is asked again under sudo. A broken connection is
// recovered and the request repeated.
Result<std::vector<protocol::RemoteDisk>> list_remote_disks(const SessionHandle& session, const CancelFlag& stop = {});

// A transport with `target` re-identified against a fresh inventory and opened. Forcing Bulk-Only, a UAS
// disk is switched to the Bulk-Only transport first. The transport keeps the session's operation lock.
Result<SshTransport> open_remote_disk(const SessionHandle& session, const protocol::RemoteDisk& target,
                                      const TransferOptions& options, protocol::UsbTransportMode mode,
                                      const CancelFlag& stop = {});

// A transport whose source is the remote regular file at `path`, with its size.
Result<SshTransport> stat_remote_file(const SessionHandle& session, const std::string& path,
                                      const TransferOptions& options, const CancelFlag& stop = {});

struct PrepareSourceArgs {
    std::optional<std::string> file_path;
    std::optional<protocol::RemoteDisk> target;
    TransferOptions options;
    bool usb_prepared = false;
    bool speed_test = false;
    std::optional<SecretText> sudo_password;
    bool use_sudo = false;
    CancelFlag stop;
};
// A fresh helper on its own exec channel of the session, and the transport around it; with a target, the
// disk re-identified (exactly one match), the slow-USB gate passed and the disk opened.
Result<SshTransport> prepare_remote_source(const SessionHandle& session, PrepareSourceArgs args);

// The remembered password, else the one supplied by the job, else the console's answer.
Result<SecretText> session_sudo_password(const SessionHandle& session);

// The one record of `inventory` that is `target` (invalid data when none or several); after Bulk-Only was
// forced, it must be on the Bulk-Only transport.
Result<protocol::RemoteDisk> select_remote_disk(const std::vector<protocol::RemoteDisk>& inventory,
                                                const protocol::RemoteDisk& target, protocol::UsbTransportMode mode);
// A USB disk at 480,000 kbit/s or less needs the console's yes.
Result<void> confirm_slow_usb(const protocol::RemoteDisk& disk, const std::string& host,
                              const std::shared_ptr<SlowUsbQuestionFn>& question);
// A kind-132 payload with a nonzero size and a power-of-two sector size.
Result<protocol::DeviceOpened> decode_device_opened(std::span<const std::uint8_t> payload);

// The session now in force: the newest replacement after a reconnect, else `session` itself.
SessionHandle current_session(const SessionHandle& session);

// ----------------------------------------------------------------------------------- response checks

// One request and its reply on the transport's helper channel; kinds 1, 3, 4, 7, 8, 9 only.
Result<HelperFrame> exchange_helper_request(SshTransport& transport, HelperFrame request);

// Permission denied with the "remote helper error: " prefix: the helper refused for lack of privilege.
bool is_helper_permission_denied(const Error& error);

// Whether `candidate` of a fresh inventory is `target`; path, source id, speed and active transport may
// differ (a disk re-enumerates after its USB preparation).
bool same_remote_disk_identity(const protocol::RemoteDisk& candidate, const protocol::RemoteDisk& target);

struct StreamPlan {
    std::uint64_t next = 0;
    std::uint64_t end = 0;
    std::uint32_t chunk_length = 0;
    std::uint32_t request_id = 0;
    image::TransportCodec codec = image::TransportCodec::raw;
    std::int32_t level = 0;
    bool checksum = false;
};

Result<void> check_stream_acknowledgement(const HelperFrame& frame, std::uint32_t request_id,
                                          const protocol::StreamDeviceRequest& sent);
Result<std::vector<std::uint8_t>> check_stream_chunk_frame(HelperFrame frame, const StreamPlan& plan);
Result<protocol::VerifiedDataBlock> decode_stream_chunk(HelperFrame frame, const StreamPlan& plan);
Result<void> check_stream_end_frame(const HelperFrame& frame, const StreamPlan& plan);
Result<protocol::VerifiedDataBlock> verify_data_response(std::span<const std::uint8_t> payload,
                                                         image::TransportCodec codec, bool checksum,
                                                         std::size_t max_length, std::uint64_t offset,
                                                         std::int32_t level);

// ----------------------------------------------------------------------------------------- recovery

// Rebuilds the connection to the same endpoint, pinned to the host key accepted first, with a fresh helper;
// removes the old remote directory and installs the new session where every holder finds it.
Result<SessionHandle> recover_ssh_connection(const SessionHandle& session, const CancelFlag& stop = {});
// "{} (kind {}, OS code {})", cut to 4096 characters.
void post_connection_problem(const StatusChannel& status, const Error& error);
Result<void> check_session_cancelled(const SessionHandle& session, const CancelFlag& stop);

}  // namespace korvu::ssh
