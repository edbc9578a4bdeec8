/*
 * Builds compressed images and their side files with command-line tools and python3, so tests can
 * compare the library against independently made data. Each chunk of the source passes through a
 * shell filter backed by temporary files, and its offsets, lengths and hash are collected in a
 * ToolImage. The metadata and seek index are then rendered from that record, so it must be
 * complete before they are written. Failed writes and commands mark the current test as failed but
 * don't stop it.
 */
#include "support/image_fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "core/sha256.hpp"

namespace korvu::test_support {

void image_write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

void image_write_file(const fs::path& path, std::string_view text) { image_write_file(path, image_bytes(text)); }

Bytes image_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A missing file and an empty one both return an empty buffer, so callers can't tell them apart by
// the result.
Bytes image_read_file(const fs::path& path) {
    // One read of the whole file: byte-wise stream iteration is slow in sanitizer builds.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    const std::streamoff size = in.tellg();
    if (size <= 0) return {};
    Bytes out(static_cast<std::size_t>(size));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out.data()), size);
    // Trims the buffer to the bytes really read, so a short read leaves no zero padding at the
    // end.
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

bool image_have_tool(std::string_view name) {
    return std::system(fmt::format("command -v {} >/dev/null 2>&1", name).c_str()) == 0;
}

// Going through files rather than pipes lets binary data of any size pass through std::system. The
// paths are put between plain single quotes, so they must not contain one. After a failed command,
// whatever output exists is still returned.
Bytes image_run_filter(const std::string& command, std::span<const std::uint8_t> input) {
    ImageTempDir dir;
    const fs::path in = dir / "in", out = dir / "out";
    image_write_file(in, input);
    const std::string line = fmt::format("{} < '{}' > '{}'", command, in.string(), out.string());
    const int rc = std::system(line.c_str());
    if (rc != 0) ADD_FAILURE() << "command failed (" << rc << "): " << line;
    return image_read_file(out);
}

// The program is stored as a script so its quotes and newlines never meet the shell; its standard
// input is empty.
Bytes image_python_bytes(const std::string& program) {
    ImageTempDir dir;
    const fs::path script = dir / "gen.py";
    image_write_file(script, program);
    return image_run_filter(fmt::format("python3 '{}'", script.string()), {});
}

// Runs of 1 to 64 bytes are either one repeated value or fresh noise. The order of the rng draws
// is part of the result: adding or moving one changes the data for every seed.
Bytes image_pattern(std::size_t size, std::uint32_t seed) {
    Bytes out(size);
    std::mt19937 rng(seed);
    std::size_t i = 0;
    while (i < size) {
        const std::size_t run = 1 + rng() % 64;
        const bool noise = rng() % 2;
        const auto fill = static_cast<std::uint8_t>(rng());
        for (std::size_t j = 0; j < run && i < size; ++j, ++i) out[i] = noise ? static_cast<std::uint8_t>(rng()) : fill;
    }
    return out;
}

std::string image_compress_command(int codec) {
    switch (codec) {
        case 1: return "gzip -c -n";
        case 2: return "zstd -q -c";
        default: return "lz4 -q -c";
    }
}

ToolImage image_make_tool_image(const fs::path& image, std::span<const std::uint8_t> source, int codec,
                                bool hashed) {
    constexpr std::size_t chunk_bytes = 4194304;
    ToolImage out;
    out.image = image;
    std::size_t offset = 0;
    // The body runs at least once, so an empty source still yields one chunk of decoded length 0
    // and a valid compressed frame.
    do {
        // A 10 MiB source gives chunks of 4, 4 and 2 MiB at decoded offsets 0, 4194304 and
        // 8388608.
        const std::size_t n = std::min(chunk_bytes, source.size() - offset);
        const auto piece = source.subspan(offset, n);
        const Bytes frame = image_run_filter(image_compress_command(codec), piece);
        ToolChunk c;
        // Taken before the frame is appended, so it is the position where this frame starts in the
        // image.
        c.stored_offset = out.stored.size();
        c.stored_length = frame.size();
        c.decoded_offset = offset;
        c.decoded_length = static_cast<std::uint32_t>(n);
        c.sha256_hex = sha256_hex(piece);
        out.chunks.push_back(c);
        out.stored.insert(out.stored.end(), frame.begin(), frame.end());
        offset += n;
    } while (offset < source.size());
    out.stored_sha256 = sha256_hex(out.stored);
    out.original_sha256 = sha256_hex(source);
    image_write_file(image, out.stored);
    // Appending with += extends the full file name, so disk.img gets disk.img.meta.ini and
    // disk.img.seek beside it.
    fs::path meta = image, seek = image;
    meta += ".meta.ini";
    seek += ".seek";
    image_write_file(meta, image_tool_metadata(out, codec, hashed, source.size()));
    image_write_file(seek, image_pack_seek(out, codec, hashed, source.size()));
    return out;
}

std::string image_tool_metadata(const ToolImage& image, int codec, bool hashed, std::uint64_t original_size) {
    // Indexed directly by codec, so the order must match the codec numbers and a codec above 3
    // would read past the array.
    static const char* names[] = {"raw", "gzip", "zstandard", "lz4"};
    // Version 1 carries both hashes, version 2 states that there are none; the seek index makes
    // the same split with its magic.
    std::string text = fmt::format("[image]\nversion={}\ncompression={}\noriginal_size={}\nstored_size={}\n",
                                   hashed ? 1 : 2, names[codec], original_size, image.stored.size());
    if (hashed) text += fmt::format("original_sha256={}\nstored_sha256={}\n", image.original_sha256, image.stored_sha256);
    else text += "integrity=none\n";
    text += "created_unix_seconds=1700000000\n";
    return text;
}

Bytes image_pack_seek(const ToolImage& image, int codec, bool hashed, std::uint64_t original_size) {
    std::string py = "import struct, sys\nout = bytearray()\n";
    // The "<" in each format means little-endian without padding. The hashed header takes 8 + 17 +
    // 64 = 89 bytes, the other 8 + 18 = 26, its extra byte being a zero after the codec.
    if (hashed) {
        py += fmt::format("out += b'KRSEEK01' + struct.pack('<BQQ', {}, {}, {})\n", codec, image.stored.size(),
                          original_size);
        py += fmt::format("out += bytes.fromhex('{}') + bytes.fromhex('{}')\n", image.stored_sha256,
                          image.original_sha256);
    } else {
        py += fmt::format("out += b'KRSEEK02' + struct.pack('<BBQQ', {}, 0, {}, {})\n", codec, image.stored.size(),
                          original_size);
    }
    py += fmt::format("out += struct.pack('<Q', {})\n", image.chunks.size());
    // An entry is 28 bytes, or 60 with its 32-byte hash, in the order the chunks were stored.
    for (const auto& c : image.chunks) {
        py += fmt::format("out += struct.pack('<QQQI', {}, {}, {}, {})\n", c.stored_offset, c.stored_length,
                          c.decoded_offset, c.decoded_length);
        if (hashed) py += fmt::format("out += bytes.fromhex('{}')\n", c.sha256_hex);
    }
    py += "sys.stdout.buffer.write(bytes(out))\n";
    return image_python_bytes(py);
}

}  // namespace korvu::test_support
