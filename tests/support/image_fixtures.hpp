#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace korvu::test_support {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

using ImageTempDir = TempDir;

void image_write_file(const fs::path& path, std::span<const std::uint8_t> bytes);
void image_write_file(const fs::path& path, std::string_view text);
Bytes image_read_file(const fs::path& path);
Bytes image_bytes(std::string_view text);

bool image_have_tool(std::string_view name);
// Runs `command` through the shell with `input` on standard input; returns standard output. Fails the
// current test (ADD_FAILURE) when the command exits non-zero.
Bytes image_run_filter(const std::string& command, std::span<const std::uint8_t> input);
// Standard output of a python3 program given as text.
Bytes image_python_bytes(const std::string& program);

// Deterministic data that compresses somewhat (runs and noise).
Bytes image_pattern(std::size_t size, std::uint32_t seed);

struct ToolChunk {
    std::uint64_t stored_offset = 0;
    std::uint64_t stored_length = 0;
    std::uint64_t decoded_offset = 0;
    std::uint32_t decoded_length = 0;
    std::string sha256_hex;  // of the decoded chunk
};

struct ToolImage {
    fs::path image;
    Bytes stored;
    std::vector<ToolChunk> chunks;
    std::string stored_sha256;
    std::string original_sha256;
};

// Compresses every 4 MiB of `source` separately with the standard tool of `codec` (1 gzip, 2 zstd,
// 3 lz4), concatenates the frames into `image`, and writes a ".meta.ini" and a ".seek" built here with
// explicit packing, independently of the library's writers.
ToolImage image_make_tool_image(const fs::path& image, std::span<const std::uint8_t> source, int codec,
                                bool hashed);
// The seek index bytes of such an image, packed by python's struct module.
Bytes image_pack_seek(const ToolImage& image, int codec, bool hashed, std::uint64_t original_size);
std::string image_tool_metadata(const ToolImage& image, int codec, bool hashed, std::uint64_t original_size);
// Command compressing standard input to standard output for `codec`.
std::string image_compress_command(int codec);

}  // namespace korvu::test_support
