/*
 * Leads the user through remote transfers: choosing a source and destination, setting options,
 * confirming, and then handing a request to run_transfer_job. Prompt helpers return an empty
 * optional when the user cancels or gives a refused answer, and the flows end quietly on it; a
 * failed Result means an error and is passed up. A new transfer builds an SshJobConfig step by
 * step, while resume and discard look up a saved job by its ID in the store. Secrets travel beside
 * the configuration, and the job starts only after the last confirmation.
 */
#include "console/remote_flows.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "console/confirm.hpp"
#include "console/host.hpp"
#include "console/remote_run.hpp"
#include "console/text.hpp"
#include "core/ascii.hpp"
#include "core/utf.hpp"
#include "image/image_set.hpp"
#include "platform/file.hpp"
#include "transfer/job_rules.hpp"

namespace korvu::console {
namespace {

namespace fs = std::filesystem;
using transfer::SshImageFormat;
using transfer::SshJobConfig;

// The result may point into model, so it must not outlive that string.
std::string_view disk_model_text(const std::optional<std::string>& model, std::string_view absent) {
    return model ? std::string_view(*model) : absent;
}

// Each extension returned here is also in the list of strip_image_suffix; a new format needs both,
// or a typed extension would be doubled.
std::string_view image_extension(SshImageFormat format) {
    switch (format) {
        case SshImageFormat::raw: return ".dd";
        case SshImageFormat::gzip: return ".dd.gz";
        case SshImageFormat::zstandard: return ".dd.zstd";
        case SshImageFormat::lz4: return ".dd.lz4";
    }
    return ".dd";
}

// The match is exact: "zstd" is accepted but "zstandard" is not, unlike at the transfer
// compression prompt.
std::optional<SshImageFormat> image_format_word(std::string_view word) {
    if (word == "raw") return SshImageFormat::raw;
    if (word == "gzip") return SshImageFormat::gzip;
    if (word == "zstd") return SshImageFormat::zstandard;
    if (word == "lz4") return SshImageFormat::lz4;
    return std::nullopt;
}

std::string_view transport_class_text(protocol::TransportKind kind) {
    switch (kind) {
        case protocol::TransportKind::usb: return "ExternalUsb";
        case protocol::TransportKind::internal: return "Internal";
        case protocol::TransportKind::other: return "OtherExternal";
        case protocol::TransportKind::unknown: break;
    }
    return "Unknown";
}

// Doubt counts as a refusal: unknown protection, an unknown mapping of the executable's disk or an
// unknown bus rules the disk out just as a system or boot disk is ruled out.
bool eligible_local_destination(const storage::WindowsDisk& d) {
    if (!d.protection_known || d.is_system || d.is_boot || d.holds_pagefile || d.is_executable_host ||
        !d.executable_host_mapping_known)
        return false;
    if (!d.connection || !d.connection->bus) return false;
    const protocol::ConnectionBus bus = *d.connection->bus;
    // The class and the bus must agree. A USB disk needs a verified ancestry and the USB bus, and
    // a disk classed as internal but reported on the USB bus is refused.
    switch (d.transport_kind) {
        case protocol::TransportKind::usb: return d.usb_ancestry_verified && bus == protocol::ConnectionBus::usb;
        case protocol::TransportKind::internal:
        case protocol::TransportKind::other:
            return bus == protocol::ConnectionBus::nvme || bus == protocol::ConnectionBus::sata ||
                   bus == protocol::ConnectionBus::scsi || bus == protocol::ConnectionBus::other;
        case protocol::TransportKind::unknown: break;
    }
    return false;
}


std::string_view phase_name(transfer::TransferPhase phase) {
    switch (phase) {
        case transfer::TransferPhase::planned: return "planned";
        case transfer::TransferPhase::copying: return "copying";
        case transfer::TransferPhase::finalizing: return "finalizing";
        case transfer::TransferPhase::publishing: return "publishing";
    }
    return "planned";
}

// A failed scan is an error, while an ID that matches no job is an empty optional, so callers can
// tell the user which of the two happened. The ID is compared as exact text.
Result<std::optional<transfer::PendingSshJob>> find_pending(const transfer::SshJobStore& store,
                                                           std::string_view id) {
    auto jobs = TRY(transfer::scan_pending_ssh_jobs(store));
    for (auto& job : jobs)
        if (job.id == id) return std::optional<transfer::PendingSshJob>(std::move(job));
    return std::optional<transfer::PendingSshJob>();
}

Result<void> write_no_pending(MenuConsole& console, std::string_view id) {
    return console.out.write(fmt::format("No pending transfer with ID {}.\n", plain_text(id)));
}

// Numbers are shown from 1 and the choice comes back in the same form, so the caller subtracts 1
// before indexing. An empty list has to be handled before this call.
Result<std::optional<std::size_t>> choose_remote_disk(MenuConsole& console,
                                                      const std::vector<protocol::RemoteDisk>& disks) {
    for (std::size_t i = 0; i < disks.size(); ++i)
        TRY_V(console.out.write(fmt::format("{}) {}\n", i + 1, remote_disk_line(disks[i]))));
    return prompt_line_or_return(console, "Select remote disk source (q to cancel): ", disks.size());
}

// The connection prompts, the helper path and the inventory; nullopt when a prompt was cancelled.
struct RemoteListing {
    // Holds the secrets as well as the endpoint; a new transfer moves the secrets out only when it
    // starts the job.
    ConnectionRequest connection;
    fs::path helper;
    std::vector<protocol::RemoteDisk> disks;
};
// An empty connecting_line prints nothing. The helper path is asked before the inventory, because
// the inventory needs both it and the connection.
Result<std::optional<RemoteListing>> connect_and_list(RemoteContext& context, std::string_view connecting_line) {
    using Out = std::optional<RemoteListing>;
    auto connection = TRY(prompt_ssh_connection(context.console, context.directory));
    if (!connection) return Out();
    auto helper = TRY(prompt_helper_path(context.console, context.executable));
    if (!helper) return Out();
    if (!connecting_line.empty()) TRY_V(context.console.out.write(connecting_line));
    auto disks = TRY(run_remote_inventory(context, *connection, *helper));
    return Out(RemoteListing{std::move(*connection), std::move(*helper), std::move(disks)});
}

}  // namespace

// Removes one suffix at most and is case-sensitive: "disk.dd.gz" becomes "disk", "disk.gz" stays
// as it is, and "a.dd.dd" becomes "a.dd". The result is a view into name.
std::string_view strip_image_suffix(std::string_view name) {
    for (std::string_view suffix : {".dd.zstd", ".dd.lz4", ".dd.gz", ".dd"})
        if (name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix)
            return name.substr(0, name.size() - suffix.size());
    return name;
}

std::string_view ssh_image_format_label(SshImageFormat format) {
    switch (format) {
        case SshImageFormat::raw: return "raw";
        case SshImageFormat::gzip: return "gzip";
        case SshImageFormat::zstandard: return "Zstandard";
        case SshImageFormat::lz4: return "LZ4";
    }
    return "raw";
}

// The hour field grows past two digits when needed: 360000 seconds give 100:00:00.
std::string hms_text(std::uint64_t seconds) {
    return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

// Carries no line break, since one caller puts a number in front and both add the end of line
// themselves.
std::string remote_disk_line(const protocol::RemoteDisk& d) {
    // Every text of a remote disk comes from the remote machine.
    return fmt::format("{} | {} | {} B | sector {} B | serial {} | {}", plain_text(d.path),
                       plain_text(disk_model_text(d.model, "unknown model")), d.size_bytes, d.logical_sector_bytes,
                       plain_text(d.serial), describe_disk_connection(d.connection));
}

// A refused answer prints its reason and returns the same empty optional as a cancel, so the whole
// flow ends instead of asking again. Nothing is created here; the folder must already exist.
Result<std::optional<transfer::ImageDestination>> prompt_image_destination(MenuConsole& console) {
    using Out = std::optional<transfer::ImageDestination>;
    auto folder = TRY(prompt_with_default(console, "Image folder [./images] (q to cancel): ", "./images"));
    if (!folder) return Out();
    auto line = TRY(read_remote_line(console, "Image filename (q to cancel): "));
    if (!line) return Out();
    std::string_view name = trim_text(*line);
    if (name == "q" || name == "Q") return Out();
    // Both separators are refused, as are "." and "..", because the name is joined to the folder
    // below and is meant to name an entry directly inside it.
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos) {
        TRY_V(console.out.write("Use a filename without a path separator.\n"));
        return Out();
    }
    auto format_word = TRY(prompt_with_default(console, "Image format raw/gzip/zstd/lz4 [lz4] (q to cancel): ", "lz4"));
    if (!format_word) return Out();
    auto format = image_format_word(*format_word);
    if (!format) {
        TRY_V(console.out.write("Choose raw, gzip, zstd, or lz4.\n"));
        return Out();
    }
    // The chosen format decides the extension, whatever was typed: "disk.dd.gz" with lz4 becomes
    // "disk.dd.lz4", while "disk.gz" becomes "disk.gz.dd.lz4".
    const std::string file = std::string(strip_image_suffix(name)) + std::string(image_extension(*format));
    // Made absolute because the path goes into the job configuration, and a resumed job may be
    // started from another current directory.
    const fs::path dir = absolute_from_current_dir(path_from_utf8(*folder)).lexically_normal();
    auto kind = platform::lookup_no_follow(dir);
    // A folder reached through a link is followed, as the user named it.
    if (kind && *kind == platform::FileKind::link) {
        std::error_code ec;
        if (fs::is_directory(dir, ec)) kind = platform::FileKind::directory;
    }
    // A failed lookup and an entry that is not a folder get the same answer.
    if (!kind || *kind != platform::FileKind::directory) {
        TRY_V(console.out.write(fmt::format("Image folder does not exist: {}\n", plain_text(dir.string()))));
        return Out();
    }
    const fs::path image = dir / file;
    // The two companion paths are tested along with the image, so a leftover of an earlier image
    // also blocks the name.
    for (const fs::path& p : {image, image::metadata_sidecar_path(image), image::seek_index_path(image)}) {
        auto exists = platform::lookup_no_follow(p);
        // Only a definite not_found counts as free. Any other lookup failure, such as denied
        // access, is treated like an existing entry, and a link whose target is gone still
        // occupies the name.
        if (exists || exists.error().kind() != ErrorKind::not_found) {
            TRY_V(console.out.write(
                fmt::format("Image or image metadata already exists: {}\n", plain_text(image.string()))));
            return Out();
        }
    }
    return Out(transfer::ImageDestination{image.string(), *format, std::nullopt});
}

// The source serial is passed in so that a disk reporting the same one can be refused as its own
// destination.
Result<std::optional<storage::LocalDiskSelection>> select_local_destination(MenuConsole& console,
                                                                           std::string_view source_serial) {
    using Out = std::optional<storage::LocalDiskSelection>;
    auto disks = TRY(program_inventory());
    if (disks.empty()) {
        TRY_V(console.out.write("No local disks were found.\n"));
        return Out();
    }
    // Protected disks are listed and numbered too, so the user sees why one is not offered. The
    // choice can therefore fall on such a disk and is tested again below.
    for (std::size_t i = 0; i < disks.size(); ++i) {
        const auto& d = disks[i];
        TRY_V(console.out.write(fmt::format(
            "{}) {} | {} B | {} | model {} | serial {} | {} | {}\n", i + 1, plain_text(d.path), d.size_bytes,
            transport_class_text(d.transport_kind), plain_text(disk_model_text(d.model, "unknown")),
            plain_text(disk_model_text(d.serial, "unknown")),
            eligible_local_destination(d) ? "eligible disk destination" : "protected; cannot select",
            describe_disk_connection(d.connection))));
    }
    auto choice = TRY(prompt_line_or_return(console, "Select local disk destination (q to cancel): ", disks.size()));
    if (!choice) return Out();
    const auto& d = disks[*choice - 1];
    // The first reason that applies is reported. The order matters: the serial is known to be
    // present before it is compared, and the sector size is known before it is read for the
    // selection.
    std::string_view refusal;
    if (!eligible_local_destination(d))
        refusal = "That disk is protected and cannot be a destination.\n";
    else if (!d.serial || d.serial->empty())
        refusal = "Disk identity or transport is ambiguous; it is not eligible.\n";
    else if (*d.serial == source_serial)
        refusal = "Source and destination report the same serial; transfer refused.\n";
    else if (!d.logical_sector_size)
        refusal = "Destination logical sector size is unknown.\n";
    if (!refusal.empty()) {
        TRY_V(console.out.write(refusal));
        return Out();
    }
    // Keeps size, model, serial and bus along with the path, because a resume searches the fresh
    // inventory with this selection and the path may have changed by then.
    return Out(storage::LocalDiskSelection{d.path, d.size_bytes, *d.logical_sector_size, d.model, *d.serial,
                                           d.connection ? d.connection->bus : std::nullopt});
}

// Text that is not a number and a number outside the five sizes get the same message and end the
// flow like a cancel.
Result<std::optional<std::uint32_t>> prompt_block_size(MenuConsole& console) {
    using Out = std::optional<std::uint32_t>;
    auto answer = TRY(prompt_with_default(console, "Block size MiB [4] (q to cancel): ", "4"));
    if (!answer) return Out();
    auto n = parse_menu_number(*answer);
    if (n && (*n == 1 || *n == 2 || *n == 4 || *n == 8 || *n == 16)) return Out(static_cast<std::uint32_t>(*n));
    TRY_V(console.out.write("Block size must be 1, 2, 4, 8, or 16 MiB.\n"));
    return Out();
}

// An empty optional means a cancel. Unlike the block size prompt, a wrong answer here is returned
// as an invalid_input error, which also passes through run_new_transfer and ends the menu loop.
Result<std::optional<transfer::TransferOptions>> prompt_transfer_compression(MenuConsole& console) {
    using Out = std::optional<transfer::TransferOptions>;
    using transfer::TransferCompression;
    auto advanced = TRY(prompt_yes_no(console, "Advanced transfer compression settings? [y/N] (q to cancel): ",
                                               DefaultAnswer::no));
    if (!advanced) return Out();
    transfer::TransferOptions options;
    // Without advanced settings the defaults of TransferOptions are used as they are, and none of
    // the questions below is asked.
    if (!*advanced) return Out(options);

    auto codec_answer = TRY(prompt_with_default(console, "Transfer compression auto/none/gzip/zstd/lz4 [lz4]: ", "lz4"));
    if (!codec_answer) return Out();
    // Lowered first, so "LZ4" and "Zstd" are accepted.
    const std::string codec = ascii_lower(*codec_answer);
    if (codec == "auto")
        options.compression = TransferCompression::automatic;
    else if (codec == "none" || codec == "raw")
        options.compression = TransferCompression::none;
    else if (codec == "gzip")
        options.compression = TransferCompression::gzip;
    else if (codec == "zstd" || codec == "zstandard")
        options.compression = TransferCompression::zstd;
    else if (codec == "lz4")
        options.compression = TransferCompression::lz4;
    else
        return fail(ErrorKind::invalid_input, "unknown transfer compression");

    // Stays 0 for none and lz4, for which no level is asked.
    options.compression_level = 0;
    if (options.compression == TransferCompression::automatic || options.compression == TransferCompression::gzip ||
        options.compression == TransferCompression::zstd) {
        auto level_answer = TRY(prompt_with_default(console, "Compression level [1]: ", "1"));
        if (!level_answer) return Out();
        std::string_view text = *level_answer;
        // std::from_chars takes a minus sign but no plus, so one leading plus is removed: "+5"
        // gives 5, while "++5" is refused.
        if (text.starts_with("+")) text.remove_prefix(1);
        std::int32_t level = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), level);
        // The end test refuses trailing text such as "3x", and the error code covers a number too
        // large for 32 bits.
        if (text.empty() || text.starts_with("+") || ec != std::errc() || end != text.data() + text.size())
            return fail(ErrorKind::invalid_input, "invalid compression level");
        options.compression_level = level;
    }

    auto chunk_answer = TRY(prompt_with_default(console, "Transfer chunk MiB: 1/2/4/8/16 [4]: ", "4"));
    if (!chunk_answer) return Out();
    auto chunk = parse_menu_number(*chunk_answer);
    if (!chunk) return fail(ErrorKind::invalid_input, "invalid transfer chunk size");
    // Tested by division before the product is formed, because an unsigned multiplication would
    // wrap silently. An answer of 4 gives 4,194,304 bytes; 17,592,186,044,415 is the largest
    // number that passes this test.
    if (*chunk > std::numeric_limits<std::uint64_t>::max() / (1024 * 1024))
        return fail(ErrorKind::invalid_input, "transfer chunk size overflow");
    options.chunk_size = *chunk * 1024 * 1024;
    // Only a starting value on this path: run_new_transfer replaces it with the answer to the
    // batch checksum question.
    options.checksum = true;
    TRY_V(transfer::validate_transfer_options(options));
    return Out(options);
}

// Builds the whole review first and writes it in one call. Names, paths and serials pass through
// plain_text, since they come from the user or from disks.
Result<void> print_transfer_review(MenuConsole& console, const SshJobConfig& c) {
    std::string text = "\nReview remote transfer\n";
    text += fmt::format("Remote source: {}:{} {} | {} B | model {} | serial {}\n", plain_text(c.endpoint.host),
                        c.endpoint.port, plain_text(c.source.path), c.source.size_bytes,
                        plain_text(disk_model_text(c.source.model, "unknown")), plain_text(c.source.serial));
    if (const auto* disk = transfer::disk_destination(c.destination)) {
        const auto& s = disk->selection;
        text += fmt::format("Local destination: {} | {} B | model {} | serial {}\n", plain_text(s.path), s.size_bytes,
                            plain_text(disk_model_text(s.model, "unknown")), plain_text(s.serial));
    } else if (const auto* image = transfer::image_destination(c.destination)) {
        text += fmt::format("Image destination: {} ({})\n", plain_text(image->output_path),
                            ssh_image_format_label(image->format));
    }
    text += fmt::format("Fast byte streaming \u00b7 {} MiB blocks \u00b7 batch checksums {} \u00b7 GPT repair {}. The "
                        "source must stay offline for the whole job and any later resume.\n",
                        c.block_mib, c.hash_batches ? "on" : "off", c.repair_gpt ? "on" : "off");
    return console.out.write(text);
}

// Returns false for a mismatch and for a missing line alike. Spaces around the typed text are
// ignored, but case counts, and the comparison uses the raw text rather than its plain_text form.
// The discard flow passes a transfer ID instead of a path.
Result<bool> confirm_typed_destination(MenuConsole& console, std::string_view expected) {
    TRY_V(console.out.write(fmt::format("Type the exact destination path/ID to confirm: {}\n", plain_text(expected))));
    auto line = TRY(read_remote_line(console, "> "));
    return line && trim_text(*line) == expected;
}

// Configuration, journal and error are each optional, so a job whose saved state is incomplete
// still shows its ID and whatever else is present.
Result<void> print_transfer_status(MenuConsole& console, const transfer::PendingSshJob& job) {
    std::string text = fmt::format("\nTransfer {}\n", plain_text(job.id));
    if (job.config) {
        const SshJobConfig& c = *job.config;
        text += fmt::format("Source: {}:{} {} ({} B)\n", plain_text(c.endpoint.host), c.endpoint.port,
                            plain_text(c.source.path), c.source.size_bytes);
        if (const auto* disk = transfer::disk_destination(c.destination)) {
            const auto& s = disk->selection;
            text += fmt::format("Destination disk: {} | {} B | model {} | serial {}\n", plain_text(s.path),
                                s.size_bytes, plain_text(disk_model_text(s.model, "unknown")), plain_text(s.serial));
        } else if (const auto* image = transfer::image_destination(c.destination)) {
            text += fmt::format("Destination image: {} ({})\n", plain_text(image->output_path),
                                ssh_image_format_label(image->format));
        }
    }
    if (job.journal) {
        const auto& j = *job.journal;
        // Stays 0 for a total of zero, which avoids the division; 250 of 1000 bytes give 25.0%,
        // and the result is capped at 100.
        double percent = 0;
        if (j.total_source_bytes != 0)
            percent = std::min(100.0, static_cast<double>(j.committed_source_bytes) /
                                          static_cast<double>(j.total_source_bytes) * 100.0);
        std::string last = "unknown";
        if (job.updated_unix_seconds) {
            // The clock gives nanoseconds and the job stores seconds. If the stored time lies
            // ahead of the clock, the difference is taken as 0 and not wrapped to a huge unsigned
            // number.
            const std::int64_t now = system_clock().utc_nanos() / 1'000'000'000;
            const std::uint64_t now_s = now > 0 ? static_cast<std::uint64_t>(now) : 0;
            last = hms_text(now_s > *job.updated_unix_seconds ? now_s - *job.updated_unix_seconds : 0) + " ago";
        }
        text += fmt::format("Progress: {} / {} B ({:.1f}%) \u00b7 {} \u00b7 active {} \u00b7 last activity {}\n",
                            j.committed_source_bytes, j.total_source_bytes, percent, phase_name(j.phase),
                            hms_text(j.active_elapsed_millis / 1000), last);
    }
    if (job.error) text += fmt::format("State issue: {}\n", plain_text(*job.error));
    return console.out.write(text);
}

Result<void> list_pending_transfers(RemoteContext& context) {
    auto store = TRY(transfer::SshJobStore::open(context.directory));
    auto jobs = TRY(transfer::scan_pending_ssh_jobs(store));
    if (jobs.empty()) return context.console.out.write("No pending transfers.\n");
    for (const auto& job : jobs) TRY_V(print_transfer_status(context.console, job));
    return {};
}

// Each cancelled prompt or declined confirmation returns success, because choosing not to start is
// not a failure. Nothing is handed to run_transfer_job before the final question has been answered
// with yes.
Result<void> run_new_transfer(RemoteContext& context, const NewTransferChoice& choice) {
    MenuConsole& console = context.console;
    RemoteDestinationKind kind = choice.kind;
    if (kind == RemoteDestinationKind::ask) {
        auto answer = TRY(read_remote_line(console, "Destination: 1) local disk  2) image (q to cancel): "));
        // A missing line counts as "q", and an answer other than 1 or 2 ends the flow in the same
        // way.
        std::string_view a = answer ? trim_text(*answer) : std::string_view("q");
        if (a == "1")
            kind = RemoteDestinationKind::disk;
        else if (a == "2")
            kind = RemoteDestinationKind::image;
        else
            return {};
    }
    auto listing = TRY(connect_and_list(context, "Connecting to list positively identified remote disks\u2026\n"));
    if (!listing) return {};
    if (listing->disks.empty()) return console.out.write("The remote helper found no eligible disks.\n");
    auto chosen = TRY(choose_remote_disk(console, listing->disks));
    if (!chosen) return {};
    // Refers into listing, which has to stay alive and keep its disks; only the secrets are moved
    // out of it at the end.
    const protocol::RemoteDisk& source = listing->disks[*chosen - 1];

    SshJobConfig config;
    config.endpoint = listing->connection.endpoint;
    config.helper_binary = listing->helper.string();
    config.source = source;
    const bool to_image = kind == RemoteDestinationKind::image;
    if (to_image) {
        auto image = TRY(prompt_image_destination(console));
        if (!image) return {};
        config.destination = std::move(*image);
    } else {
        auto disk = TRY(select_local_destination(console, source.serial));
        if (!disk) return {};
        config.destination = transfer::DiskDestination{std::move(*disk)};
    }
    auto block = TRY(prompt_block_size(console));
    if (!block) return {};
    config.block_mib = *block;
    auto options = TRY(prompt_transfer_compression(console));
    if (!options) return {};
    auto hash_batches = TRY(prompt_yes_no(console, "Verify committed batches with checksums? [Y/n] (q to cancel): ",
                                                   DefaultAnswer::yes));
    if (!hash_batches) return {};
    config.hash_batches = *hash_batches;
    // Both are cleared first because only one is asked below: GPT repair applies to a disk
    // destination and image hashes to an image, so the other stays off.
    config.repair_gpt = false;
    config.hash_image = false;
    if (to_image) {
        auto hash_image = TRY(prompt_yes_no(console, "Save image SHA-256 hashes? [Y/n] (q to cancel): ",
                                                     DefaultAnswer::yes));
        if (!hash_image) return {};
        config.hash_image = *hash_image;
    } else {
        auto repair = TRY(prompt_yes_no(console, "Repair destination GPT after copy? [Y/n] (q to cancel): ",
                                                 DefaultAnswer::yes));
        if (!repair) return {};
        config.repair_gpt = *repair;
    }
    config.image_checkpoint = transfer::ImageCheckpointOptions{};
    config.transfer = *options;
    // One answer controls both settings, overriding the checksum value that came from the
    // compression prompt.
    config.transfer.checksum = config.hash_batches;
    config.source_usb_transport = choice.source_usb;
    config.destination_usb_transport = choice.destination_usb;
    // Validated before the review, so the user is not asked to confirm a configuration that would
    // then be refused.
    TRY_V(transfer::validate_ssh_job_config(config));

    TRY_V(print_transfer_review(console, config));
    if (!TRY(parse_yes_no(console, "Proceed with this remote transfer? [y/N] (q to cancel): "))) return {};
    // The pointers can be dereferenced because to_image decided above which kind of destination
    // was stored. The text is copied and stays valid when config is moved.
    const std::string target = to_image ? transfer::image_destination(config.destination)->output_path
                                        : transfer::disk_destination(config.destination)->selection.path;
    if (!TRY(confirm_typed_destination(console, target))) return {};
    if (!TRY(parse_yes_no(console, "Confirm the remote source is offline/stable? [y/N] (q to cancel): "))) return {};
    // A new job passes a configuration and no ID; a resume passes an ID and no configuration.
    return run_transfer_job(context, TransferJobRequest{std::move(config), std::nullopt},
                            std::move(listing->connection.secrets));
}

// Ends after the listing, so the connection data and secrets gathered for it go away with listing.
Result<void> run_list_remote(RemoteContext& context) {
    auto listing = TRY(connect_and_list(context, ""));
    if (!listing) return {};
    if (listing->disks.empty()) return context.console.out.write("No eligible remote disks found.\n");
    for (const auto& d : listing->disks) TRY_V(context.console.out.write(remote_disk_line(d) + "\n"));
    return {};
}

// Checks the ID, the saved state, the user's consent and the destination, and asks for the secrets
// last, so nobody types them for a job that cannot be resumed.
Result<void> run_resume_transfer(RemoteContext& context, std::string_view id) {
    MenuConsole& console = context.console;
    if (!transfer::is_transfer_id(id))
        return console.out.write("Transfer ID must be exactly 32 hexadecimal characters.\n");
    auto store = TRY(transfer::SshJobStore::open(context.directory));
    auto job = TRY(find_pending(store, id));
    if (!job) return write_no_pending(console, id);
    // Both parts are needed: the configuration names source and destination, and the journal holds
    // the progress. The stored error is shown as the reason when there is one.
    if (!job->config || !job->journal)
        return console.out.write(fmt::format("Transfer {} cannot be resumed: {}\n", plain_text(id),
                                             plain_text(job->error.value_or("saved state is incomplete"))));
    TRY_V(print_transfer_status(console, *job));
    TRY_V(console.out.write("Keep the remote source offline or on the same stable snapshot. Resume rechecks its "
                            "identity and checkpoint.\n"));
    if (!TRY(parse_yes_no(console, "Resume this saved transfer? [y/N] (q to cancel): "))) return {};
    if (!TRY(parse_yes_no(console, "Confirm the remote source is offline/stable? [y/N] (q to cancel): "))) return {};
    const SshJobConfig& config = *job->config;
    if (const auto* disk = transfer::disk_destination(config.destination)) {
        // Looks the disk up again by its saved selection, because disk paths can change between
        // restarts. No match, or more than one candidate, leaves found empty and ends the resume.
        auto found = TRY(storage::find_selected_local_disk(program_inventory_source(), disk->selection));
        if (!found)
            return console.out.write(
                "The saved local destination is missing or ambiguous in fresh inventory; resume refused.\n");
        if (found->path != disk->selection.path)
            TRY_V(console.out.write(fmt::format(
                "Destination path changed after reboot: {} \u2192 {}. Hardware identity matches the saved disk.\n",
                plain_text(disk->selection.path), plain_text(found->path))));
        // The path found now is the one to type, not the saved one. If PhysicalDrive2 has become
        // PhysicalDrive3, the user has to type the new path.
        if (!TRY(confirm_typed_destination(console, found->path))) return {};
    } else if (const auto* image = transfer::image_destination(config.destination)) {
        TRY_V(console.out.write(fmt::format("Image destination: {}\n", plain_text(image->output_path))));
        if (!TRY(confirm_typed_destination(console, image->output_path))) return {};
    }
    // Asked anew according to the saved authentication method, since the secrets are passed to the
    // job separately from its configuration.
    auto secrets = TRY(prompt_ssh_secret(console, config.endpoint.auth));
    if (!secrets) return {};
    TRY_V(console.out.write(fmt::format("Resuming transfer {}\u2026\n", plain_text(id))));
    return run_transfer_job(context, TransferJobRequest{std::nullopt, std::string(id)}, std::move(*secrets));
}

// Does not require a configuration or a journal, so a job with incomplete saved state can be
// removed although it cannot be resumed.
Result<void> run_discard_transfer(RemoteContext& context, std::string_view id) {
    MenuConsole& console = context.console;
    if (!transfer::is_transfer_id(id))
        return console.out.write("Transfer ID must be exactly 32 hexadecimal characters.\n");
    auto store = TRY(transfer::SshJobStore::open(context.directory));
    auto job = TRY(find_pending(store, id));
    if (!job) return write_no_pending(console, id);
    TRY_V(print_transfer_status(console, *job));
    TRY_V(console.out.write("This removes only the saved checkpoint and protected state. The disk or image "
                            "destination stays untouched.\n"));
    // The transfer ID has to be typed a second time. A mismatch leaves the saved state in place
    // and returns success.
    if (!TRY(confirm_typed_destination(console, id))) return {};
    TRY_V(transfer::discard_ssh_job_state(store, id));
    return console.out.write("Saved state removed; destination untouched.\n");
}

// Loops until the user goes back or the input ends. Messages and cancelled flows return to the
// menu, but an error from a flow leaves it. The pending count is asked for again on each pass, so
// it follows jobs added or removed meanwhile.
Result<void> remote_ssh_menu(RemoteContext& context) {
    MenuConsole& console = context.console;
    for (;;) {
        TRY_V(console.out.write(fmt::format(
            "\nRemote SSH transfers\n1) Remote disk to local disk\n2) Remote disk to image\n3) Pending transfers "
            "({})\n4) Resume pending transfer\n5) Remove saved transfer state\n0) Back\n",
            pending_ssh_job_count_text(context.directory))));
        auto line = TRY(read_remote_line(console, "> "));
        if (!line) return {};
        std::string_view choice = trim_text(*line);
        if (choice == "0" || choice == "q") return {};
        if (choice == "1") {
            // Only the kind is given, so both USB transport settings keep the defaults of
            // NewTransferChoice.
            TRY_V(run_new_transfer(context, {RemoteDestinationKind::disk}));
        } else if (choice == "2") {
            TRY_V(run_new_transfer(context, {RemoteDestinationKind::image}));
        } else if (choice == "3") {
            TRY_V(list_pending_transfers(context));
        } else if (choice == "4" || choice == "5") {
            // Listed first so that the IDs are on screen when one has to be typed. The question is
            // asked even when the list is empty.
            TRY_V(list_pending_transfers(context));
            const bool resume = choice == "4";
            auto id = TRY(read_remote_line(console, resume ? "Transfer ID to resume (q to return): "
                                                           : "Transfer ID to remove state (q to return): "));
            if (!id) continue;
            // A view into id, which lives until the end of this pass and so outlasts the flow
            // called below.
            std::string_view typed = trim_text(*id);
            if (typed == "q") continue;
            TRY_V(resume ? run_resume_transfer(context, typed) : run_discard_transfer(context, typed));
        } else {
            TRY_V(console.out.write("Choose 1\u20135 or 0.\n"));
        }
    }
}

// Fills a context for callers that have only a console. The directory is worked out before
// executable is moved into the context.
Result<void> remote_ssh_menu(MenuConsole console) {
    fs::path executable = TRY(program_executable_path());
    fs::path directory = TRY(executable_directory(executable));
    RemoteContext context{console, std::move(executable), std::move(directory)};
    return remote_ssh_menu(context);
}

}  // namespace korvu::console
