#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "transfer/job_fakes.hpp"
#include "transfer/transfer_test_support.hpp"

namespace korvu::test_support {

enum class Layout { full, mbr, gpt };

// A disk file `<prefix>-<seed>.bin` of `size` bytes holding a pattern, with an MBR or a GPT written by the
// standard tools; returns its bytes.
inline std::vector<std::uint8_t> make_disk(const std::filesystem::path& dir, Layout layout, std::uint64_t size,
                                           std::uint32_t seed, std::string_view prefix) {
    const std::filesystem::path file = dir / fmt::format("{}-{}.bin", prefix, seed);
    auto bytes = pattern_bytes(size, seed);
    write_file(file, std::string(bytes.begin(), bytes.end()));
    if (layout == Layout::mbr) {
        const auto cmd = fmt::format("echo 'start=2048, size=8192, type=83' | sfdisk -q {} >/dev/null", file.string());
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    } else if (layout == Layout::gpt) {
        const auto cmd = fmt::format("sgdisk -o -n 1:2048:10239 -t 1:8300 {} >/dev/null 2>&1", file.string());
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    const std::string s = read_file(file);
    return {s.begin(), s.end()};
}

}  // namespace korvu::test_support
