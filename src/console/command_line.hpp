#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "image/image_format.hpp"
#include "protocol/connection_info.hpp"

namespace korvu::console {

using Args = std::vector<std::string>;  // native argument bytes, program name dropped

extern const std::string_view kVersionText;
extern const std::string_view kUsageText;

namespace command {
struct Menu {};
struct Version {};
struct Help {};
struct List { bool show_all = false; };
// The positional arguments, then every remaining word for the driver's own option parser.
struct BenchmarkFile { std::string input; Args options; };
struct BrowseImage { std::string image; Args options; };
struct CreateImage { std::string input, output; Args options; };
struct RestoreImage { std::string input, output; Args options; };
struct CloneDisks { std::string source, destination; Args options; };
struct CreateDiskImage { std::string source, output; Args options; };
struct RestoreImageToDisk { std::string image, destination; Args options; };
}  // namespace command

using Command = std::variant<command::Menu, command::Version, command::Help, command::List, command::BenchmarkFile,
                             command::BrowseImage, command::CreateImage, command::RestoreImage, command::CloneDisks,
                             command::CreateDiskImage, command::RestoreImageToDisk>;

// By the number of arguments and the first word; anything else is "Unknown command; use --help".
Result<Command> parse_command(const Args& args);

// A decimal value of at most 2^32-1 with an optional single "+", read from args[index].
Result<std::uint32_t> parse_option_u32(const Args& args, std::size_t index, std::string_view name);

// "raw", "gzip", "zstd", "lz4" as typed on the command line and in the menu.
std::optional<image::ImageFormat> parse_format_word(std::string_view word);

struct BenchmarkOptions {
    std::uint32_t block_mib = 4;
    std::uint32_t passes = 1;
};
Result<BenchmarkOptions> parse_benchmark_options(const Args& options);

struct BrowseOptions {
    std::optional<std::uint64_t> partition;  // counted from 1
    std::string path = "/";
};
Result<BrowseOptions> parse_browse_options(const Args& options);

struct CreateImageOptions {
    image::ImageFormat format = image::ImageFormat::raw;
    std::uint32_t block_mib = 4;
};
Result<CreateImageOptions> parse_create_image_options(const Args& options);

struct RestoreImageOptions {
    image::VerificationMode verification = image::VerificationMode::require;
    std::uint32_t block_mib = 4;
};
Result<RestoreImageOptions> parse_restore_image_options(const Args& options);

struct UsbTransportSplit {
    Args remaining;
    protocol::UsbTransportMode source = protocol::UsbTransportMode::automatic;
    protocol::UsbTransportMode destination = protocol::UsbTransportMode::automatic;
};
// Which ends of the command may name a USB transport mode.
struct UsbTransportEnds {
    bool source = false;
    bool destination = false;
};
Result<UsbTransportSplit> split_usb_transport_options(const Args& options, UsbTransportEnds allowed);

struct PhysicalDeviceOptions {
    std::optional<std::string> confirm_source;
    std::uint32_t block_mib = 4;
    bool repair_gpt = true;
    std::optional<std::string> confirm_destination;
    // Every "--format" value in order; read later by
    // parse_disk_image_format, after the source disk was resolved.
    std::vector<std::string> format_values;
};
// The options of PhysicalDeviceOptions that the command takes besides "--block-mib" and
// "--confirm-destination".
struct PhysicalDeviceOptionSet {
    bool gpt_repair = false;
    bool confirm_source = false;
    bool format = false;
};
Result<PhysicalDeviceOptions> parse_physical_device_options(const Args& options, PhysicalDeviceOptionSet allowed);

// role is "source" or "destination".
Result<void> check_device_confirmation(std::string_view role, std::string_view device_path,
                                       const std::optional<std::string>& confirmation);

// The "--format" of "create-disk-image".
Result<image::ImageFormat> parse_disk_image_format(const PhysicalDeviceOptions& options);

}  // namespace korvu::console
