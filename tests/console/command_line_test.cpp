#include <gtest/gtest.h>

#include "console/command_line.hpp"

namespace korvu::console {
namespace {

const std::string kBad = "\xFF\xFE";

std::string describe(const Result<Command>& r) {
    if (!r) return "error: " + r.error().message();
    return std::visit(
        [](const auto& c) -> std::string {
            using T = std::decay_t<decltype(c)>;
            auto opts = [](const Args& a) {
                std::string s;
                for (const auto& w : a) s += " " + w;
                return s;
            };
            if constexpr (std::is_same_v<T, command::Menu>) return "menu";
            else if constexpr (std::is_same_v<T, command::Version>) return "version";
            else if constexpr (std::is_same_v<T, command::Help>) return "help";
            else if constexpr (std::is_same_v<T, command::List>) return c.show_all ? "list all" : "list usb";
            else if constexpr (std::is_same_v<T, command::BenchmarkFile>) return "bench " + c.input + opts(c.options);
            else if constexpr (std::is_same_v<T, command::BrowseImage>) return "browse " + c.image + opts(c.options);
            else if constexpr (std::is_same_v<T, command::CreateImage>)
                return "create " + c.input + " " + c.output + opts(c.options);
            else if constexpr (std::is_same_v<T, command::RestoreImage>)
                return "restore " + c.input + " " + c.output + opts(c.options);
            else if constexpr (std::is_same_v<T, command::CloneDisks>)
                return "clone " + c.source + " " + c.destination + opts(c.options);
            else if constexpr (std::is_same_v<T, command::CreateDiskImage>)
                return "capture " + c.source + " " + c.output + opts(c.options);
            else
                return "restore-disk " + c.image + " " + c.destination + opts(c.options);
        },
        *r);
}

TEST(ParseCommand, Dispatch) {
    const std::string unknown = "error: Unknown command; use --help";
    const std::pair<Args, std::string> cases[] = {
        {{}, "menu"},
        {{"--version"}, "version"},
        {{"--version", "--help"}, unknown},
        {{"--help"}, "help"},
        {{"-h"}, "help"},
        {{"help"}, "help"},
        {{"--help", "list"}, unknown},
        {{"list"}, "list usb"},
        {{"list", "--show-all"}, "list all"},
        {{"list", "--include-internal"}, "list all"},
        {{"list", "--all"}, unknown},
        {{"list", "--show-all", "--include-internal"}, unknown},
        {{"benchmark-file"}, unknown},
        {{"benchmark-file", "in", "--passes", "2"}, "bench in --passes 2"},
        {{"browse-image", "x.img"}, "browse x.img"},
        {{"create-image", "in"}, unknown},
        {{"create-image", "in", "out"}, "create in out"},
        {{"restore-image", "in", "out", "--allow-unverified"}, "restore in out --allow-unverified"},
        {{"clone-disks", "a", "b", "--repair-gpt"}, "clone a b --repair-gpt"},
        {{"create-disk-image", "a", "o"}, "capture a o"},
        {{"restore-image-to-disk", "i", "d"}, "restore-disk i d"},
        {{"restore-image-to-disk", "i"}, unknown},
        {{"LIST"}, unknown},
        {{kBad}, unknown},
        {{"version"}, unknown},
    };
    for (const auto& [args, want] : cases) EXPECT_EQ(describe(parse_command(args)), want) << ::testing::PrintToString(args);
}

TEST(ParseOptionU32, Values) {
    const std::pair<Args, std::string> cases[] = {
        {{"--block-mib", "4"}, "4"},
        {{"--block-mib", "+4"}, "4"},
        {{"--block-mib", "0004"}, "4"},
        {{"--block-mib", "4294967295"}, "4294967295"},
        {{"--block-mib", "4294967296"}, "block size must be an unsigned integer"},
        {{"--block-mib", "-4"}, "block size must be an unsigned integer"},
        {{"--block-mib", "+"}, "block size must be an unsigned integer"},
        {{"--block-mib", "-"}, "block size must be an unsigned integer"},
        {{"--block-mib", ""}, "block size must be an unsigned integer"},
        {{"--block-mib", "++4"}, "block size must be an unsigned integer"},
        {{"--block-mib", " 4"}, "block size must be an unsigned integer"},
        {{"--block-mib", "4k"}, "block size must be an unsigned integer"},
        {{"--block-mib", kBad}, "block size must be valid text"},
        {{"--block-mib"}, "missing block size value"},
    };
    for (const auto& [args, want] : cases) {
        auto r = parse_option_u32(args, 1, "block size");
        EXPECT_EQ(r ? std::to_string(*r) : r.error().message(), want) << ::testing::PrintToString(args);
        if (!r) {
            EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
        }
    }
}

template <class T, class F>
std::string outcome(const Result<T>& r, F show) {
    return r ? show(*r) : "error: " + r.error().message();
}

TEST(DriverOptions, BenchmarkFile) {
    auto show = [](const BenchmarkOptions& o) { return fmt::format("{} MiB x{}", o.block_mib, o.passes); };
    const std::pair<Args, std::string> cases[] = {
        {{}, "4 MiB x1"},
        {{"--passes", "3", "--block-mib", "16"}, "16 MiB x3"},
        {{"--passes", "0"}, "4 MiB x0"},
        {{"--passes", "1", "--passes", "2"}, "error: --passes may be specified only once"},
        {{"--block-mib", "1", "--block-mib", "2"}, "error: --block-mib may be specified only once"},
        {{"--block-mib", "32"}, "error: block size must be 1, 2, 4, 8, or 16 MiB"},
        {{"--passes"}, "error: missing passes value"},
        {{"--speed", "1"}, "error: unknown benchmark-file option: --speed"},
        {{kBad, "1"}, "error: unknown benchmark-file option: "},
    };
    for (const auto& [args, want] : cases)
        EXPECT_EQ(outcome(parse_benchmark_options(args), show), want) << ::testing::PrintToString(args);
}

TEST(DriverOptions, BrowseImage) {
    auto show = [](const BrowseOptions& o) {
        return fmt::format("{} {}", o.partition ? std::to_string(*o.partition) : "-", o.path);
    };
    const std::string once = "error: browse-image accepts --partition N and --path / once each";
    const std::pair<Args, std::string> cases[] = {
        {{}, "- /"},
        {{"--partition", "2"}, "2 /"},
        {{"--partition", "+1", "--path", "/EFI/BOOT"}, "1 /EFI/BOOT"},
        {{"--path", "/x", "--partition", "18446744073709551615"}, "18446744073709551615 /x"},
        {{"--partition", "18446744073709551616"}, "error: --partition requires a positive partition number"},
        {{"--partition", "0"}, "error: --partition requires a positive partition number"},
        {{"--partition"}, "error: --partition requires a positive partition number"},
        {{"--partition", "x"}, "error: --partition requires a positive partition number"},
        {{"--path", "/"}, "error: --path requires --partition"},
        {{"--path"}, "error: --path requires a UTF-8 directory path"},
        {{"--partition", "1", "--path", kBad}, "error: --path requires a UTF-8 directory path"},
        {{"--partition", "1", "--partition", "2"}, once},
        {{"--path", "/", "--path", "/"}, once},
        {{"--list"}, once},
        {{kBad, "1"}, once},
    };
    for (const auto& [args, want] : cases)
        EXPECT_EQ(outcome(parse_browse_options(args), show), want) << ::testing::PrintToString(args);
}

TEST(DriverOptions, CreateImage) {
    auto show = [](const CreateImageOptions& o) { return fmt::format("{} {}", static_cast<int>(o.format), o.block_mib); };
    const std::string bad_format = "error: format must be raw, gzip, zstd, or lz4";
    const std::pair<Args, std::string> cases[] = {
        {{}, "error: --format is required (raw, gzip, zstd, or lz4)"},
        {{"--block-mib", "8"}, "error: --format is required (raw, gzip, zstd, or lz4)"},
        {{"--format", "raw"}, "0 4"},
        {{"--format", "gzip", "--block-mib", "3"}, "1 3"},
        {{"--block-mib", "16", "--format", "zstd"}, "2 16"},
        {{"--format", "lz4"}, "3 4"},
        {{"--format", "zstandard"}, bad_format},
        {{"--format", "ZSTD"}, bad_format},
        {{"--format"}, bad_format},
        {{"--format", kBad}, bad_format},
        {{"--format", "raw", "--format", "raw"}, "error: --format may be specified only once"},
        {{"--format", "raw", "--block-mib", "1", "--block-mib", "1"}, "error: --block-mib may be specified only once"},
        {{"--format", "raw", "--fast", "1"}, "error: unknown create-image option: --fast"},
        {{kBad, "raw"}, "error: unknown create-image option: "},
    };
    for (const auto& [args, want] : cases)
        EXPECT_EQ(outcome(parse_create_image_options(args), show), want) << ::testing::PrintToString(args);
}

TEST(DriverOptions, RestoreImage) {
    auto show = [](const RestoreImageOptions& o) {
        return fmt::format("{} {}", static_cast<int>(o.verification), o.block_mib);
    };
    const std::pair<Args, std::string> cases[] = {
        {{}, "0 4"},
        {{"--allow-unverified"}, "1 4"},
        {{"--skip-verification", "--block-mib", "2"}, "2 2"},
        {{"--skip-verification", "--allow-unverified"}, "error: --allow-unverified may be specified only once"},
        {{"--allow-unverified", "--skip-verification"},
         "error: --skip-verification may be specified only once and cannot be combined with --allow-unverified"},
        {{"--skip-verification", "--skip-verification"},
         "error: --skip-verification may be specified only once and cannot be combined with --allow-unverified"},
        {{"--allow-unverified", "--allow-unverified"}, "error: --allow-unverified may be specified only once"},
        {{"--block-mib"}, "error: missing block size value"},
        {{"--block-mib", "1", "--block-mib", "1"}, "error: --block-mib may be specified only once"},
        {{"--format", "raw"}, "error: unknown restore-image option: --format"},
        {{kBad}, "error: unknown restore-image option: "},
    };
    for (const auto& [args, want] : cases)
        EXPECT_EQ(outcome(parse_restore_image_options(args), show), want) << ::testing::PrintToString(args);
}

TEST(PhysicalDeviceOptions, UsbTransportSplit) {
    struct Case {
        Args args;
        bool source_allowed, destination_allowed;
        std::string want;
    };
    auto show = [](const UsbTransportSplit& s) {
        std::string out = fmt::format("{}{}", s.source == protocol::UsbTransportMode::force_bulk ? "B" : "a",
                                      s.destination == protocol::UsbTransportMode::force_bulk ? "B" : "a");
        for (const auto& w : s.remaining) out += " " + w;
        return out;
    };
    const Case cases[] = {
        {{"--block-mib", "4"}, true, true, "aa --block-mib 4"},
        {{"--source-usb-transport", "bulk", "--x", "--destination-usb-transport", "auto"}, true, true, "Ba --x"},
        {{"--destination-usb-transport", "bulk"}, false, true, "aB"},
        {{"--source-usb-transport", "auto"}, false, true, "error: USB transport option does not apply to this endpoint"},
        {{"--destination-usb-transport", "auto"}, true, false,
         "error: USB transport option does not apply to this endpoint"},
        {{"--source-usb-transport", "auto", "--source-usb-transport", "auto"}, true, true,
         "error: USB transport option may be specified only once per endpoint"},
        {{"--source-usb-transport", "AUTO"}, true, true, "error: USB transport requires auto or bulk"},
        {{"--source-usb-transport"}, true, true, "error: USB transport requires auto or bulk"},
        {{"--source-usb-transport", kBad}, true, true, "error: USB transport requires auto or bulk"},
        {{kBad}, true, true, "aa " + kBad},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(split_usb_transport_options(c.args, {c.source_allowed, c.destination_allowed}), show), c.want)
            << ::testing::PrintToString(c.args);
}

TEST(PhysicalDeviceOptions, PerCommandFlags) {
    struct Case {
        Args args;
        char command;  // c = clone-disks, i = create-disk-image, r = restore-image-to-disk
        std::string want;
    };
    auto show = [](const PhysicalDeviceOptions& o) {
        std::string formats;
        for (const auto& f : o.format_values) formats += "," + f;
        return fmt::format("src={} mib={} repair={} dst={} fmt={}", o.confirm_source.value_or("-"), o.block_mib,
                           o.repair_gpt, o.confirm_destination.value_or("-"), formats);
    };
    const Case cases[] = {
        {{}, 'c', "src=- mib=4 repair=true dst=- fmt="},
        {{"--confirm-source", "A", "--confirm-destination", "B", "--no-repair-gpt", "--block-mib", "3"}, 'c',
         "src=A mib=3 repair=false dst=B fmt="},
        {{"--repair-gpt", "--repair-gpt"}, 'c', "error: choose only one GPT repair option"},
        {{"--repair-gpt", "--no-repair-gpt"}, 'r', "error: choose only one GPT repair option"},
        {{"--repair-gpt"}, 'i', "error: unknown physical-device option: --repair-gpt"},
        {{"--format", "zstd"}, 'c', "error: unknown physical-device option: --format"},
        {{"--format", "zstd"}, 'r', "error: unknown physical-device option: --format"},
        {{"--format", "zstd", "--format", "x"}, 'i', "src=- mib=4 repair=true dst=- fmt=,zstd,x"},
        // A trailing "--format" is reported here, before the format itself is read.
        {{"--format"}, 'i', "error: missing --format value"},
        {{"--confirm-source", "A"}, 'r', "error: unknown physical-device option: --confirm-source"},
        {{"--confirm-destination", "B"}, 'i', "src=- mib=4 repair=true dst=B fmt="},
        {{"--confirm-source", "A", "--confirm-source", "A"}, 'c', "error: --confirm-source may be specified only once"},
        {{"--confirm-source"}, 'c', "error: missing --confirm-source path"},
        {{"--confirm-destination", "B", "--confirm-destination", "B"}, 'r',
         "error: --confirm-destination may be specified only once"},
        {{"--confirm-destination"}, 'r', "error: missing --confirm-destination path"},
        {{"--block-mib", "1", "--block-mib", "1"}, 'c', "error: --block-mib may be specified only once"},
        {{"--block-mib", "-4"}, 'c', "error: block size must be an unsigned integer"},
        {{"--block-mib"}, 'c', "error: missing block size value"},
        {{"--confirm-source", kBad}, 'c', "src=" + kBad + " mib=4 repair=true dst=- fmt="},
        {{kBad}, 'c', "error: unknown physical-device option: "},
        {{"--verify"}, 'c', "error: unknown physical-device option: --verify"},
    };
    for (const auto& c : cases) {
        bool repair = c.command != 'i', source = c.command != 'r', format = c.command == 'i';
        EXPECT_EQ(outcome(parse_physical_device_options(c.args, {repair, source, format}), show), c.want)
            << c.command << " " << ::testing::PrintToString(c.args);
    }
}

TEST(PhysicalDeviceOptions, ConfirmationsAndDiskImageFormat) {
    const std::string path = "\\\\.\\PhysicalDrive2";
    const std::pair<std::optional<std::string>, bool> confirmations[] = {
        {path, true},
        {"\\\\.\\physicaldrive2", false},
        {path + "\\", false},
        {" " + path, false},
        {std::nullopt, false},
    };
    for (const auto& [value, ok] : confirmations) {
        auto r = check_device_confirmation("source", path, value);
        EXPECT_EQ(r.has_value(), ok) << value.value_or("(none)");
        if (!r) {
            EXPECT_EQ(r.error().message(), "--confirm-source must repeat the exact positional device path");
        }
    }
    EXPECT_EQ(check_device_confirmation("destination", path, std::nullopt).error().message(),
              "--confirm-destination must repeat the exact positional device path");

    auto format = [](std::vector<std::string> values) {
        PhysicalDeviceOptions o;
        o.format_values = std::move(values);
        auto r = parse_disk_image_format(o);
        return r ? std::to_string(static_cast<int>(*r)) : r.error().message();
    };
    EXPECT_EQ(format({}), "create-disk-image requires --format");
    EXPECT_EQ(format({"lz4"}), "3");
    EXPECT_EQ(format({"zstd", "zstd"}), "--format may be specified only once");
    EXPECT_EQ(format({"xz"}), "format must be raw, gzip, zstd, or lz4");
    EXPECT_EQ(format({kBad}), "format must be raw, gzip, zstd, or lz4");
}

}  // namespace
}  // namespace korvu::console
