#pragma once

// The "Remote SSH transfers" submenu and the flows behind it and the remote-transfer commands: a new
// transfer (source, destination, options, review, confirmations), the remote disk list and the flows over
// saved transfers (pending list, resume, discard).

#include <optional>
#include <string>
#include <string_view>

#include "console/remote_prompts.hpp"
#include "protocol/helper_records.hpp"
#include "storage/local_disk_selection.hpp"
#include "transfer/job_config.hpp"
#include "transfer/job_store.hpp"

namespace korvu::console {

enum class RemoteDestinationKind { disk, image, ask };

struct NewTransferChoice {
    RemoteDestinationKind kind = RemoteDestinationKind::ask;
    protocol::UsbTransportMode source_usb = protocol::UsbTransportMode::automatic;
    protocol::UsbTransportMode destination_usb = protocol::UsbTransportMode::automatic;
};

// Runs the submenu until "0", "q" or end of input; the first error of a flow ends it with that error.
Result<void> remote_ssh_menu(RemoteContext& context);
// The same for the program's own console and executable.
Result<void> remote_ssh_menu(MenuConsole console);

Result<void> run_new_transfer(RemoteContext& context, const NewTransferChoice& choice);
Result<void> run_list_remote(RemoteContext& context);
Result<void> list_pending_transfers(RemoteContext& context);
Result<void> run_resume_transfer(RemoteContext& context, std::string_view id);
Result<void> run_discard_transfer(RemoteContext& context, std::string_view id);

// Pieces of the new-transfer flow; nullopt is cancel (after the refusal's message where there is one).
Result<std::optional<transfer::ImageDestination>> prompt_image_destination(MenuConsole& console);
Result<std::optional<storage::LocalDiskSelection>> select_local_destination(MenuConsole& console,
                                                                           std::string_view source_serial);
Result<std::optional<std::uint32_t>> prompt_block_size(MenuConsole& console);
Result<std::optional<transfer::TransferOptions>> prompt_transfer_compression(MenuConsole& console);
Result<void> print_transfer_review(MenuConsole& console, const transfer::SshJobConfig& config);
Result<bool> confirm_typed_destination(MenuConsole& console, std::string_view expected);
Result<void> print_transfer_status(MenuConsole& console, const transfer::PendingSshJob& job);

// One trailing ".dd.zstd", ".dd.lz4", ".dd.gz" or ".dd" removed.
std::string_view strip_image_suffix(std::string_view name);
// "raw", "gzip", "Zstandard", "LZ4".
std::string_view ssh_image_format_label(transfer::SshImageFormat format);
// "{:02}:{:02}:{:02}", hours widening beyond two digits.
std::string hms_text(std::uint64_t seconds);
// The remote disk as one listing line (without the number).
std::string remote_disk_line(const protocol::RemoteDisk& disk);

}  // namespace korvu::console
