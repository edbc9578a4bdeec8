/*
 * Turns command-line words into typed commands and options, and holds the version and usage texts.
 * parse_command picks the command and its positional words and leaves the rest unparsed; the
 * matching option parser then goes through those words and stops at the first error. Nothing here
 * opens a file or device. For commands on physical devices the confirmations are only collected at
 * first, and check_device_confirmation compares them with the device path in a separate step.
 */
#include "console/command_line.hpp"

#include <limits>

#include "core/utf.hpp"
#include "engine/engine_errors.hpp"

namespace korvu::console {

const std::string_view kVersionText = "korvu-clone " KORVU_VERSION "\n";

const std::string_view kUsageText =
    "Usage:\n"
    "  korvu-clone browse-image IMAGE [--partition N --path /]\n"
    "  korvu-clone list [--show-all]\n"
    "  korvu-clone create-image INPUT OUTPUT --format raw|gzip|zstd|lz4 [--block-mib 1|2|4|8|16]\n"
    "  korvu-clone restore-image INPUT OUTPUT [--block-mib 1|2|4|8|16] [--allow-unverified | --skip-verification]\n"
    "  korvu-clone clone-disks SOURCE DESTINATION --confirm-source SOURCE --confirm-destination DESTINATION "
    "[--block-mib N] [--repair-gpt|--no-repair-gpt]\n"
    "  korvu-clone create-disk-image SOURCE OUTPUT --confirm-source SOURCE --format raw|gzip|zstd|lz4 "
    "[--block-mib N]\n"
    "  korvu-clone restore-image-to-disk IMAGE DESTINATION --confirm-destination DESTINATION [--block-mib N] "
    "[--repair-gpt|--no-repair-gpt]\n"
    "  korvu-clone benchmark-file INPUT [--block-mib 1|2|4|8|16] [--passes N]\n"
    "  korvu-clone --help | --version\n"
    "The exact device path must be repeated as its confirmation value before any physical-device command can "
    "start. Any known whole disk may be eligible when its identity and protection state are verified and it is "
    "not system, boot, swap, or executable-host storage; USB is shown by default. Use list --show-all to display "
    "every known disk. Run elevated and ensure destinations are offline (Windows) or unmounted (Linux). A failed "
    "clone/restore can leave the destination partially changed. Inventory and test runs do not write physical "
    "disks. Image creation writes a .meta.ini metadata file; restore requires valid metadata by default.\n";

namespace {

// from must not exceed args.size(); parse_command checks the word count before each call.
Args rest(const Args& args, std::size_t from) { return Args(args.begin() + static_cast<long>(from), args.end()); }

Unexpected invalid(std::string message) { return fail(ErrorKind::invalid_input, std::move(message)); }

// Decimal digits with an optional single leading "+", up to `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view word, std::uint64_t max) {
    // One plus sign is dropped, so "+5" is 5, while "+" alone and "++5" are refused.
    if (!word.empty() && word[0] == '+') word.remove_prefix(1);
    if (word.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned digit = static_cast<unsigned>(c - '0');
        // Tests value * 10 + digit <= max without overflowing. For max 4294967295 and value
        // 429496729, digit 5 gives a limit of 429496729 and passes, while digit 6 gives 429496728
        // and is refused. max must be at least 9, or the subtraction would wrap.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

// Only the command word and its positional arguments are settled here; trailing words are copied
// for the option parsers. Too few positional words, or extra words after list or --version, end in
// the same error as an unknown command.
Result<Command> parse_command(const Args& a) {
    const std::size_t n = a.size();
    if (n == 0) return command::Menu{};
    const std::string& w = a[0];
    if (n == 1 && w == "--version") return command::Version{};
    if (n == 1 && w == "list") return command::List{false};
    if (n == 1 && (w == "-h" || w == "help" || w == "--help")) return command::Help{};
    if (n == 2 && w == "list" && (a[1] == "--show-all" || a[1] == "--include-internal")) return command::List{true};
    if (n >= 2 && w == "benchmark-file") return command::BenchmarkFile{a[1], rest(a, 2)};
    if (n >= 2 && w == "browse-image") return command::BrowseImage{a[1], rest(a, 2)};
    // Guards a[1] and a[2], which the commands below all take.
    if (n >= 3) {
        if (w == "create-image") return command::CreateImage{a[1], a[2], rest(a, 3)};
        if (w == "restore-image") return command::RestoreImage{a[1], a[2], rest(a, 3)};
        if (w == "clone-disks") return command::CloneDisks{a[1], a[2], rest(a, 3)};
        if (w == "create-disk-image") return command::CreateDiskImage{a[1], a[2], rest(a, 3)};
        if (w == "restore-image-to-disk") return command::RestoreImageToDisk{a[1], a[2], rest(a, 3)};
    }
    return invalid("Unknown command; use --help");
}

// index is where the value should stand, so an index past the end means that the option was the
// last word. name appears only in the messages.
Result<std::uint32_t> parse_option_u32(const Args& args, std::size_t index, std::string_view name) {
    if (index >= args.size()) return failf(ErrorKind::invalid_input, "missing {} value", name);
    const std::string& word = args[index];
    if (!is_valid_utf8(word)) return failf(ErrorKind::invalid_input, "{} must be valid text", name);
    auto value = parse_unsigned(word, std::numeric_limits<std::uint32_t>::max());
    if (!value) return failf(ErrorKind::invalid_input, "{} must be an unsigned integer", name);
    // Lossless, because parse_unsigned was given the 32-bit maximum.
    return static_cast<std::uint32_t>(*value);
}

// The match is exact and case-sensitive, so "GZIP" is not a format.
std::optional<image::ImageFormat> parse_format_word(std::string_view word) {
    if (word == "raw") return image::ImageFormat::raw;
    if (word == "gzip") return image::ImageFormat::gzip;
    if (word == "zstd") return image::ImageFormat::zstandard;
    if (word == "lz4") return image::ImageFormat::lz4;
    return std::nullopt;
}

// Each option here takes a value, so the loop steps over pairs and i always lands on an option
// word. In "--passes --block-mib" the second word is taken as the value and refused as a number.
Result<BenchmarkOptions> parse_benchmark_options(const Args& o) {
    BenchmarkOptions out;
    bool passes_seen = false, block_seen = false;
    for (std::size_t i = 0; i < o.size(); i += 2) {
        const std::string& w = o[i];
        // The word is left out of the message because it is not valid text.
        if (!is_valid_utf8(w)) return invalid("unknown benchmark-file option: ");
        if (w == "--passes") {
            if (passes_seen) return invalid("--passes may be specified only once");
            passes_seen = true;
            out.passes = TRY(parse_option_u32(o, i + 1, "passes"));
        } else if (w == "--block-mib") {
            if (block_seen) return invalid("--block-mib may be specified only once");
            block_seen = true;
            out.block_mib = TRY(parse_option_u32(o, i + 1, "block size"));
        } else {
            return invalid(fmt::format("unknown benchmark-file option: {}", w));
        }
    }
    // Runs after the loop, so the default block size is checked as well.
    TRY_V(engine::validate_block_size_mib(out.block_mib));
    return out;
}

Result<BrowseOptions> parse_browse_options(const Args& o) {
    BrowseOptions out;
    bool path_seen = false;
    for (std::size_t i = 0; i < o.size(); i += 2) {
        const std::string& w = o[i];
        const bool is_partition = w == "--partition", is_path = w == "--path";
        // out.partition is empty until it is set and so marks its own use; the path needs
        // path_seen for that.
        if ((!is_partition && !is_path) || (is_partition && out.partition) || (is_path && path_seen))
            return invalid("browse-image accepts --partition N and --path / once each");
        if (is_path) {
            if (i + 1 >= o.size() || !is_valid_utf8(o[i + 1])) return invalid("--path requires a UTF-8 directory path");
            path_seen = true;
            out.path = o[i + 1];
        } else {
            std::optional<std::uint64_t> n;
            if (i + 1 < o.size()) n = parse_unsigned(o[i + 1], std::numeric_limits<std::uint64_t>::max());
            // A missing value, a word that is no number and zero share one message. Zero is
            // refused because partitions are numbered from 1.
            if (!n || *n == 0) return invalid("--partition requires a positive partition number");
            out.partition = *n;
        }
    }
    // Tested after the loop so that the two options may come in either order.
    if (path_seen && !out.partition) return invalid("--path requires --partition");
    return out;
}

// Works in option and value pairs. The format has no default: leaving it out is an error, so it is
// always a deliberate choice.
Result<CreateImageOptions> parse_create_image_options(const Args& o) {
    CreateImageOptions out;
    bool block_seen = false, format_seen = false;
    for (std::size_t i = 0; i < o.size(); i += 2) {
        const std::string& w = o[i];
        if (!is_valid_utf8(w)) return invalid("unknown create-image option: ");
        if (w == "--block-mib") {
            if (block_seen) return invalid("--block-mib may be specified only once");
            block_seen = true;
            out.block_mib = TRY(parse_option_u32(o, i + 1, "block size"));
        } else if (w == "--format") {
            if (format_seen) return invalid("--format may be specified only once");
            format_seen = true;
            std::optional<image::ImageFormat> f;
            if (i + 1 < o.size()) f = parse_format_word(o[i + 1]);
            // f is also empty when the value is missing, so both cases get this message.
            if (!f) return invalid("format must be raw, gzip, zstd, or lz4");
            out.format = *f;
        } else {
            return invalid(fmt::format("unknown create-image option: {}", w));
        }
    }
    if (!format_seen) return invalid("--format is required (raw, gzip, zstd, or lz4)");
    return out;
}

// Steps one word at a time, since the verification flags stand alone; only --block-mib moves i
// past a value.
Result<RestoreImageOptions> parse_restore_image_options(const Args& o) {
    RestoreImageOptions out;
    bool skip = false, allow = false, block_seen = false;
    for (std::size_t i = 0; i < o.size(); ++i) {
        const std::string& w = o[i];
        if (w == "--skip-verification") {
            // Both flags are tested in both branches, so the two modes exclude each other in
            // either order.
            if (skip || allow)
                return invalid(
                    "--skip-verification may be specified only once and cannot be combined with --allow-unverified");
            skip = true;
            out.verification = image::VerificationMode::skip;
        } else if (w == "--allow-unverified") {
            if (allow || skip) return invalid("--allow-unverified may be specified only once");
            allow = true;
            out.verification = image::VerificationMode::allow_unverified;
        } else if (w == "--block-mib") {
            if (block_seen) return invalid("--block-mib may be specified only once");
            block_seen = true;
            out.block_mib = TRY(parse_option_u32(o, i + 1, "block size"));
            // Skips the value just read, which the loop would otherwise take for an option.
            ++i;
        } else {
            return invalid(fmt::format("unknown restore-image option: {}", is_valid_utf8(w) ? w : std::string()));
        }
    }
    return out;
}

// Takes the USB transport options out of the words and keeps the others, in order, in remaining
// for another parser. Words it does not know are passed on rather than refused. allowed says which
// ends of the transfer may carry the option.
Result<UsbTransportSplit> split_usb_transport_options(const Args& o, UsbTransportEnds allowed) {
    UsbTransportSplit out;
    bool source_seen = false, destination_seen = false;
    for (std::size_t i = 0; i < o.size(); ++i) {
        const std::string& w = o[i];
        const bool is_source = w == "--source-usb-transport", is_destination = w == "--destination-usb-transport";
        if (!is_source && !is_destination) {
            out.remaining.push_back(w);
            continue;
        }
        if ((is_source && !allowed.source) || (is_destination && !allowed.destination))
            return invalid("USB transport option does not apply to this endpoint");
        // A reference to the flag of the end in question, so one test and one assignment serve
        // both.
        bool& seen = is_source ? source_seen : destination_seen;
        if (seen) return invalid("USB transport option may be specified only once per endpoint");
        seen = true;
        if (i + 1 >= o.size() || (o[i + 1] != "auto" && o[i + 1] != "bulk"))
            return invalid("USB transport requires auto or bulk");
        protocol::UsbTransportMode mode = o[i + 1] == "bulk" ? protocol::UsbTransportMode::force_bulk : protocol::UsbTransportMode::automatic;
        (is_source ? out.source : out.destination) = mode;
        ++i;
    }
    return out;
}

// Shared by several commands, with allowed selecting the options that apply. An option that is not
// allowed falls through to the last branch and is reported as unknown.
Result<PhysicalDeviceOptions> parse_physical_device_options(const Args& o, PhysicalDeviceOptionSet allowed) {
    PhysicalDeviceOptions out;
    bool block_seen = false, repair_seen = false;
    for (std::size_t i = 0; i < o.size(); ++i) {
        const std::string& w = o[i];
        if (!is_valid_utf8(w)) return invalid("unknown physical-device option: ");
        if (allowed.format && w == "--format") {
            if (i + 1 >= o.size()) return invalid("missing --format value");
            // Values are only collected here. parse_disk_image_format later decides about missing,
            // repeated or unknown formats.
            out.format_values.emplace_back(o[++i]);
        } else if (w == "--block-mib") {
            if (block_seen) return invalid("--block-mib may be specified only once");
            block_seen = true;
            out.block_mib = TRY(parse_option_u32(o, i + 1, "block size"));
            ++i;
        } else if (allowed.gpt_repair && (w == "--repair-gpt" || w == "--no-repair-gpt")) {
            if (repair_seen) return invalid("choose only one GPT repair option");
            repair_seen = true;
            // Assigned only when one of the two options is given, so the default survives
            // otherwise.
            out.repair_gpt = w == "--repair-gpt";
        } else if (allowed.confirm_source && w == "--confirm-source") {
            if (out.confirm_source) return invalid("--confirm-source may be specified only once");
            if (i + 1 >= o.size()) return invalid("missing --confirm-source path");
            // Kept exactly as typed, because it is later compared character by character. The
            // increment also moves past the value.
            out.confirm_source = o[++i];
        } else if (w == "--confirm-destination") {
            if (out.confirm_destination) return invalid("--confirm-destination may be specified only once");
            if (i + 1 >= o.size()) return invalid("missing --confirm-destination path");
            out.confirm_destination = o[++i];
        } else {
            return invalid(fmt::format("unknown physical-device option: {}", w));
        }
    }
    return out;
}

// An absent confirmation fails just like a different one. The comparison is exact, so another
// spelling of the same device, such as /dev/./sda for /dev/sda, does not count. role completes the
// option name: "source" gives --confirm-source.
Result<void> check_device_confirmation(std::string_view role, std::string_view device_path,
                                       const std::optional<std::string>& confirmation) {
    if (confirmation && *confirmation == device_path) return {};
    return failf(ErrorKind::invalid_input, "--confirm-{} must repeat the exact positional device path", role);
}

// Expects options that parse_physical_device_options has filled in. The count is checked before
// the word, so a repeated --format is refused even if both values agree.
Result<image::ImageFormat> parse_disk_image_format(const PhysicalDeviceOptions& o) {
    if (o.format_values.empty()) return invalid("create-disk-image requires --format");
    if (o.format_values.size() > 1) return invalid("--format may be specified only once");
    std::optional<image::ImageFormat> format = parse_format_word(o.format_values[0]);
    if (!format) return invalid("format must be raw, gzip, zstd, or lz4");
    return *format;
}

}  // namespace korvu::console
