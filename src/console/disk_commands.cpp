/*
 * Carries the whole-disk commands for cloning, imaging and restoring from typed arguments to a
 * final report. Each has a prepare step, which parses options, checks typed confirmations,
 * resolves and re-verifies disks, asks any questions and prints a notice, and a run step, which
 * starts the copy and prints the result. The first failure in preparation ends the command before
 * the copy begins. The run steps must use the disk records from preparation, not the typed device
 * paths, because a disk may have re-enumerated in between.
 */
#include "console/disk_commands.hpp"

#include "console/confirm.hpp"
#include "console/ctrl_c.hpp"
#include "console/device_gates.hpp"
#include "console/text.hpp"
#include "image/image_set.hpp"
#include "storage/disk_endpoints.hpp"

namespace korvu::console {

Result<PreparedClone> prepare_clone_disks(const std::string& source_path, const std::string& destination_path,
                                          const Args& options, const DiskInventory& inventory) {
    // Comes first so that the later cancellation checks have a flag to read; with no flag they
    // would pass even after a Ctrl+C.
    TRY_V(install_ctrl_c_handler());
    // Both ends are disks here, so both may name a USB mode. Those options are split off first and
    // the device option parser sees only the remaining words.
    auto split = TRY(split_usb_transport_options(options, {.source = true, .destination = true}));
    auto parsed = TRY(parse_physical_device_options(split.remaining, {.gpt_repair = true, .confirm_source = true}));
    // Both confirmations are checked against the typed paths alone, so a mismatch fails before
    // this function asks for an inventory.
    TRY_V(check_device_confirmation("source", source_path, parsed.confirm_source));
    TRY_V(check_device_confirmation("destination", destination_path, parsed.confirm_destination));
    auto source = TRY(resolve_source_disk_path(inventory, source_path));
    auto destination = TRY(resolve_destination_disk_path(inventory, destination_path));
    // The lookups match byte for byte, so this in effect compares the two typed paths.
    if (source.path == destination.path)
        return fail(ErrorKind::invalid_input, "source and destination must be different disks");
    TRY_V(ensure_preparation_not_cancelled());
    // Both ends are re-verified in one call, and the pair holds the source first. The earlier
    // records are kept so that the next two calls can report a changed path.
    auto pair = TRY(storage::resolve_endpoint_pair(inventory, source, split.source, destination, split.destination));
    auto checked_source = TRY(confirm_slow_usb_command(source, pair.first, "Source"));
    // Reached only when the source passed its question. The call looks for a pending Ctrl+C before
    // anything else, so a press since the source check stops the command here.
    auto checked_destination = TRY(confirm_slow_usb_command(destination, pair.second, "Destination"));
    // Printed only after the gates above have passed, with paths and sizes from the re-verified
    // records. A failed write stops the command before copying.
    TRY_V(standard_error().write(fmt::format(
        "Clone source {} ({} B capacity) to destination {} ({} B capacity). The source is read-only; live changes "
        "during copying may appear in the result. A supported partition boundary may let the copy fit a smaller "
        "target; capacity is checked against the resulting layout, including rebuilt GPT metadata where applicable. "
        "GPT sources use full capacity when repair is disabled. The destination may be overwritten or left "
        "incomplete.\n",
        quoted_text(checked_source.path), checked_source.size_bytes, quoted_text(checked_destination.path),
        checked_destination.size_bytes)));
    // The records are moved out only here, after the notice has read them.
    return PreparedClone{std::move(checked_source), std::move(checked_destination), std::move(parsed)};
}

Result<PreparedDiskImage> prepare_create_disk_image(const std::string& source_path, const std::string& output,
                                                    const Args& options, const DiskInventory& inventory) {
    TRY_V(install_ctrl_c_handler());
    auto split = TRY(split_usb_transport_options(options, {.source = true}));
    auto parsed = TRY(parse_physical_device_options(split.remaining, {.confirm_source = true, .format = true}));
    TRY_V(check_device_confirmation("source", source_path, parsed.confirm_source));
    auto source = TRY(resolve_source_disk_path(inventory, source_path));
    // Parsed after the source lookup, so when both the path and the format are wrong, the path
    // error is the one reported.
    auto format = TRY(parse_disk_image_format(parsed));
    auto checked = TRY(prepare_source_endpoint(inventory, source, split.source));
    TRY_V(standard_error().write(fmt::format(
        "Read source {} ({} B capacity) into new image {} through a read-only handle; live changes during capture "
        "may appear in the image. A supported partition layout may reduce image size, otherwise full capacity is "
        "captured. An existing output is never overwritten.\n",
        quoted_text(checked.path), checked.size_bytes, quoted_text(output))));
    return PreparedDiskImage{std::move(checked), format, std::move(parsed)};
}

Result<PreparedRestoreToDisk> prepare_restore_image_to_disk(const std::string& image_path,
                                                            const std::string& destination_path, const Args& options,
                                                            const DiskInventory& inventory) {
    TRY_V(install_ctrl_c_handler());
    auto split = TRY(split_usb_transport_options(options, {.destination = true}));
    auto parsed = TRY(parse_physical_device_options(split.remaining, {.gpt_repair = true}));
    TRY_V(check_device_confirmation("destination", destination_path, parsed.confirm_destination));
    auto destination = TRY(resolve_destination_disk_path(inventory, destination_path));
    // An empty result leads to the question below, while a failed probe ends the command at once.
    auto digest = TRY(image::probe_image_sidecars(image_path));
    bool consent = false;
    if (!digest) {
        bool yes = TRY(read_confirmation_line("Image metadata/checksum is missing. Continue without a trusted digest?"));
        if (!yes) return fail(ErrorKind::interrupted, "missing metadata consent declined; restore cancelled");
        // Set only after a yes. When a digest was found it stays false, so the restore gets no
        // consent that the user was not asked for.
        consent = true;
    }
    // Done after the question because the disk may change while the user is thinking; the record
    // used for writing is the one checked after the answer.
    auto checked = TRY(prepare_destination_endpoint(inventory, destination, split.destination));
    TRY_V(standard_error().write(fmt::format(
        "Restore image {} to destination {} ({} B capacity). A supported partition boundary may let it fit a smaller "
        "target; capacity is checked against the resulting layout, including rebuilt GPT metadata where applicable. "
        "GPT images use full capacity when repair is disabled. The destination may be overwritten or left "
        "incomplete.\n",
        quoted_text(image_path), quoted_text(checked.path), checked.size_bytes)));
    return PreparedRestoreToDisk{std::move(checked), consent, std::move(parsed)};
}

}  // namespace korvu::console

#include "console/host.hpp"
#include "console/runners.hpp"

namespace korvu::console {

Result<void> run_clone_disks_command(const std::string& source, const std::string& destination, const Args& options) {
    auto prepared = TRY(prepare_clone_disks(source, destination, options, program_inventory_source()));
    auto report = TRY(run_clone_with_sleep_inhibitor(prepared.source, prepared.destination, prepared.options.block_mib,
                                                     disk::gpt_repair_from(prepared.options.repair_gpt)));
    // With 1048576 bytes written, complete set and no GPT repair, this reads "Clone completed:
    // 1048576 bytes copied; complete=true; GPT repaired=false".
    std::string text = fmt::format("Clone completed: {} bytes copied; complete={}; GPT repaired={}\n",
                                   report.bytes_written, report.complete, report.gpt_repaired);
    // The plan is optional, and the extent line is left out when the report has none.
    if (report.plan) text += fmt::format("Transfer extent: {}\n", render_copy_plan(*report.plan));
    // A failed write returns its error and skips the warnings, although the copy has already
    // finished by then.
    TRY_V(standard_error().write(text));
    return print_copy_report_warnings(report);
}

Result<void> run_create_disk_image_command(const std::string& source, const std::string& output, const Args& options) {
    auto prepared = TRY(prepare_create_disk_image(source, output, options, program_inventory_source()));
    auto report = TRY(run_create_disk_image_with_sleep_inhibitor(prepared.source, output, prepared.format,
                                                                 prepared.options.block_mib));
    const auto& s = report.summary;
    // The metadata name is the output path with a suffix added, so disk.img is reported with
    // disk.img.meta.ini.
    std::string text =
        fmt::format("Disk image created: {} source bytes read, {} logical image bytes, {} stored bytes; metadata: {}.\n",
                    s.source_bytes_read, s.logical_image_bytes, s.stored_bytes, plain_text(output + ".meta.ini"));
    if (s.artifact_path)
        text += fmt::format("Optional sfdisk reference (partition table also stored in metadata): {}\n",
                            quoted_text(s.artifact_path->string()));
    // Needs no check for a plan, unlike the clone and restore reports: kind, extent and fallback
    // are read straight from the report.
    text += fmt::format("Transfer extent: {}\n", disk::copy_plan_text(report.kind, report.source_extent, report.fallback));
    // This summary goes to standard output, while the clone and restore summaries go to standard
    // error.
    return standard_output().write(text);
}

Result<void> run_restore_image_to_disk_command(const std::string& image, const std::string& destination,
                                               const Args& options) {
    auto prepared = TRY(prepare_restore_image_to_disk(image, destination, options, program_inventory_source()));
    // The answer to the missing-digest question travels on here as an explicit consent value, so
    // the runner can tell an agreed restore without a digest from one nobody was asked about.
    auto report = TRY(run_restore_to_disk_with_sleep_inhibitor(image, prepared.destination, prepared.options.block_mib,
                                                               missing_digest_consent_from(prepared.missing_digest_consent),
                                                               disk::gpt_repair_from(prepared.options.repair_gpt)));
    std::string text = fmt::format(
        "Restore completed: {} bytes written; complete={}; metadata verified={}; verification skipped={}; GPT "
        "repaired={}\n",
        report.bytes_written, report.complete, report.metadata_verified, report.verification_skipped,
        report.gpt_repaired);
    if (report.plan) text += fmt::format("Transfer extent: {}\n", render_copy_plan(*report.plan));
    TRY_V(standard_error().write(text));
    // Comes last so that warnings follow the summary; what it returns becomes the result of the
    // command.
    return print_copy_report_warnings(report);
}

}  // namespace korvu::console
