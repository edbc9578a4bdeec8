/*
 * Runs the menu's clone, disk image and disk restore items. Each collects its answers, builds a
 * summary, passes the slow USB question and the final confirmation, and only then hands a request
 * to run_menu_operation. A cancelled prompt returns success, which leads back to the menu, while
 * errors from the console, the inventory or a path lookup are passed up through TRY. Restore
 * checks the image before it asks for a destination.
 */
#include "console/command_line.hpp"
#include "console/confirm.hpp"
#include "console/menu_disks.hpp"
#include "console/menu_items.hpp"
#include "console/menu_operation.hpp"
#include "console/text.hpp"
#include "core/utf.hpp"
#include "engine/verification.hpp"
#include "image/image_set.hpp"
#include "platform/file.hpp"

namespace korvu::console {
namespace {

namespace fs = std::filesystem;
using storage::WindowsDisk;

// The optional model and serial go through debug_optional, so a disk that lacks them still gets a
// complete line.
std::string disk_summary_line(std::string_view role, const WindowsDisk& d) {
    return fmt::format("{}: {} | {} B capacity | model {} | serial {}", role, quoted_text(d.path), d.size_bytes,
                       debug_optional(d.model), debug_optional(d.serial));
}

// An equal path or an equal serial is enough. Serials count only when both are present, so two
// disks without serials are not taken for one. The records come from separate inventories, which
// is why stable values are compared.
bool same_disk(const WindowsDisk& a, const WindowsDisk& b) {
    return a.path == b.path || (a.serial && b.serial && *a.serial == *b.serial);
}

struct DiskWriteChoices {
    std::uint64_t block_size = 0;
    bool repair_gpt = false;
};

// The block size, then whether to repair the GPT backup header after the `operation`; nullopt when either
// prompt is cancelled.
Result<std::optional<DiskWriteChoices>> prompt_disk_write_choices(MenuConsole& console, std::string_view operation) {
    auto block = TRY(prompt_menu_block_size(console));
    if (!block) return std::optional<DiskWriteChoices>{};
    // The `operation` word completes the question: "clone" gives "Repair GPT backup header after
    // clone?".
    auto repair = TRY(prompt_yes_no_default_yes(
        console, fmt::format("Repair GPT backup header after {}? [Y/n] (q to cancel): ", operation)));
    if (repair == YesNo::cancelled) return std::optional<DiskWriteChoices>{};
    return std::optional<DiskWriteChoices>{DiskWriteChoices{*block, repair == YesNo::yes}};
}

// Whether a path is taken, without following a final link; errors other than not found are returned.
Result<bool> path_exists(const fs::path& path) {
    // A link whose target is gone still counts as taken, because the lookup sees the link itself.
    auto kind = platform::lookup_no_follow(path);
    if (kind) return true;
    if (kind.error().kind() == ErrorKind::not_found) return false;
    return Unexpected(kind.error());
}

std::string_view image_extension(image::ImageFormat format) {
    switch (format) {
        case image::ImageFormat::raw: return "dd";
        case image::ImageFormat::gzip: return "dd.gz";
        case image::ImageFormat::zstandard: return "dd.zstd";
        case image::ImageFormat::lz4: return "dd.lz4";
    }
    // Reached only by a value outside the cases above, which gets the raw extension.
    return "dd";
}

}  // namespace

Result<void> run_menu_clone_disks(MenuContext& context) {
    auto& console = context.console;
    auto source = TRY(select_menu_disk(console, context.inventory, "Select source disk (q to cancel): ",
                                       DiskSelectionMode::source));
    if (!source) return {};
    auto destination = TRY(select_menu_disk(console, context.inventory, "Select destination disk (q to cancel): ",
                                            DiskSelectionMode::destination));
    if (!destination) return {};
    // Tested before the remaining prompts, so a disk is not offered for overwriting with its own
    // contents.
    if (same_disk(*source, *destination)) return console.out.write("Source and destination must be different disks.\n");
    auto choices = TRY(prompt_disk_write_choices(console, "clone"));
    if (!choices) return {};
    const auto [block, repair_gpt] = *choices;
    std::string summary = fmt::format(
        "{}\n{}\nData on the destination will be overwritten; cancellation or failure can leave it incomplete. No "
        "copying begins before this default-No prompt. Supported MBR layouts and GPT with repair enabled may stop at "
        "the last partition. GPT with repair disabled or an unrecognized table uses full source capacity. Capacity is "
        "checked against the resulting layout, including rebuilt GPT metadata where applicable. GPT repair requested: "
        "{}.",
        disk_summary_line("Source", *source), disk_summary_line("Destination", *destination), repair_gpt);
    // Both gates come before the operation starts, and a refusal at either one leaves the disks as
    // they were. The pointers refer to the local selections, which outlive the call.
    if (!TRY(confirm_slow_usb_menu(console, {{"Source", &*source}, {"Destination", &*destination}}))) return {};
    if (!TRY(confirm_menu_operation(console, "Confirm disk clone", summary))) return {};
    return run_menu_operation(console.out, context.flag, MenuClone{*source, *destination, block, repair_gpt});
}

Result<void> run_menu_create_disk_image(MenuContext& context) {
    auto& console = context.console;
    auto source = TRY(select_menu_disk(console, context.inventory, "Select source disk (q to cancel): ",
                                       DiskSelectionMode::source));
    if (!source) return {};
    auto folder = TRY(prompt_menu_line_with_default(console, "Destination image folder [./images] (q to cancel): ",
                                                    "./images"));
    if (!folder) return {};
    auto name_line = TRY(read_menu_line(console, "Image filename without extension (q to cancel): "));
    if (!name_line) return {};
    std::string name(trim_text(*name_line));
    // The name has been trimmed, so " pc1 " is tested as "pc1". A lone q or Q also ends the item
    // here, so neither can serve as an image name.
    if (!is_plain_file_name(name) || name == "q" || name == "Q")
        return console.out.write("Filename must be a non-empty file name without path separators.\n");
    auto format_word = TRY(prompt_menu_line_with_default(console, "Format raw/gzip/zstd/lz4 [zstd] (q to cancel): ",
                                                         "zstd"));
    if (!format_word) return {};
    auto format = parse_format_word(*format_word);
    if (!format) return console.out.write("Format must be raw, gzip, zstd, or lz4.\n");
    // The extension is appended as text, not substituted: "pc.2" with zstd becomes "pc.2.dd.zstd"
    // and keeps its own dot.
    const fs::path image = path_from_utf8(*folder) / path_from_utf8(name + "." + std::string(image_extension(*format)));
    const fs::path metadata = image::metadata_sidecar_path(image);
    // The sidecar names are tested along with the image, so that an old digest or metadata file
    // does not end up beside a new image. The message names the image path even when a sidecar is
    // what exists.
    for (const fs::path& p : {image, metadata, image::sha256_txt_sidecar_path(image), image::sha256_sidecar_path(image)}) {
        if (TRY(path_exists(p))) {
            return console.out.write(fmt::format("Image or metadata destination already exists; no file was created: {}\n",
                                                 quoted_text(image.string())));
        }
    }
    auto block = TRY(prompt_menu_block_size(console));
    if (!block) return {};
    std::string summary = fmt::format(
        "{}\nNew image: {}\nMetadata: {}\nThe source is read-only. A supported MBR or GPT layout may let the image stop "
        "at the last partition; unrecognized tables use the full source capacity.",
        disk_summary_line("Source", *source), quoted_text(image.string()), quoted_text(metadata.string()));
    // Only the source is a selected disk here; the output is a path, so it takes no part in the
    // speed question.
    if (!TRY(confirm_slow_usb_menu(console, {{"Source", &*source}}))) return {};
    if (!TRY(confirm_menu_operation(console, "Confirm disk image creation", summary))) return {};
    return run_menu_operation(console.out, context.flag, MenuDiskImage{*source, image, *format, *block});
}

Result<void> run_menu_restore_image_to_disk(MenuContext& context) {
    auto& console = context.console;
    auto image = TRY(choose_menu_source_image(console, "Cannot list source image folder", "Select source image: "));
    if (!image) return {};
    // There are two levels of result: `!digest` means the check failed, and `!*digest` means it
    // finished with no digest to compare against. The first ends the item; the second goes on if
    // the user agrees.
    auto digest = engine::verify_stored_image(*image, image::VerificationMode::allow_unverified, context.flag,
                                              context.checks);
    if (!digest) {
        return console.out.write(fmt::format("Image verification failed: {}\n", plain_text(digest.error().message())));
    }
    bool consent = false;
    if (!*digest) {
        if (!TRY(confirm_menu_operation(console, "Image metadata/checksum is missing",
                                        "There is no trusted digest to compare. Continue without manifest "
                                        "verification?")))
            return {};
        // Set only after the user's agreement and carried in the request, so the operation can
        // tell an accepted missing digest from a compared one.
        consent = true;
    }
    // The image check above may read for a long time. Selecting the disk after it means the
    // inventory is taken afterwards and reflects the disks present then.
    auto destination = TRY(select_menu_disk(console, context.inventory, "Select destination disk (q to cancel): ",
                                            DiskSelectionMode::destination));
    if (!destination) return {};
    auto choices = TRY(prompt_disk_write_choices(console, "restore"));
    if (!choices) return {};
    const auto [block, repair_gpt] = *choices;
    std::string summary = fmt::format(
        "Image: {}\n{}\nData on the destination will be overwritten; cancellation or failure can leave it incomplete. "
        "No copying begins before this default-No prompt. Supported MBR layouts and GPT with repair enabled may let "
        "this image fit a smaller destination. GPT with repair disabled or an unrecognized table uses the full image "
        "extent. Capacity is checked against the resulting layout, including rebuilt GPT metadata where applicable. "
        "GPT repair requested: {}.",
        quoted_text(image->string()), disk_summary_line("Destination", *destination), repair_gpt);
    // The image is a file path, so the destination is the only disk whose link speed is asked
    // about.
    if (!TRY(confirm_slow_usb_menu(console, {{"Destination", &*destination}}))) return {};
    if (!TRY(confirm_menu_operation(console, "Confirm image restore", summary))) return {};
    return run_menu_operation(console.out, context.flag,
                              MenuRestoreToDisk{*image, *destination, block, consent, repair_gpt});
}

}  // namespace korvu::console
