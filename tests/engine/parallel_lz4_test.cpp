/*
 * Decodes the same LZ4 streams with one worker, taken as the reference, and with four, and
 * compares bytes and errors; a second test checks that a pending cancel request is not lost at
 * either count. Streams are several frames laid end to end, damaged in a known place for most
 * cases, written to a temporary file and read back through open_decoded_source. The worker count
 * comes from a scoped object that is created before the source is opened and outlives it.
 */
#include <gtest/gtest.h>

#include <lz4frame.h>

#include <functional>
#include <optional>

#include "engine/buffer.hpp"
#include "engine/decode_source.hpp"
#include "engine/frame_encoder.hpp"
#include "engine/operation_control.hpp"
#include "image/path_rules.hpp"
#include "support/engine_fixtures.hpp"
#include "support/worker_count.hpp"

namespace korvu::engine {
namespace {

using namespace test_support;

// What one decode produced. Bytes and error can both be filled, since a fault may come after good
// data; the error is kept as a kind and message pair so that two runs compare with ==.
struct Decoded {
    std::vector<std::uint8_t> bytes;
    std::optional<std::pair<ErrorKind, std::string>> error;
    std::uint64_t stored_counted = 0;
};

// Reads until a read returns 0 or fails. Bytes delivered before a failure stay in the result, so
// the prefix can be compared as well as the error. If opening fails, bytes stay empty and
// stored_counted stays 0, because the function returns before the counter is loaded.
Decoded decode_all(const fs::path& path, unsigned workers) {
    test_support::ScopedWorkerCount count(workers);
    auto file = image::open_regular_input(path);
    EXPECT_TRUE(file);
    auto counter = make_counter();
    Decoded d;
    auto source = open_decoded_source(*file, image::ImageFormat::lz4, [] { return false; }, counter);
    if (!source) {
        d.error.emplace(source.error().kind(), source.error().message());
        return d;
    }
    std::vector<std::uint8_t> buffer(1 << 20);
    while (true) {
        auto n = (*source)->read(buffer);
        if (!n) {
            d.error.emplace(n.error().kind(), n.error().message());
            break;
        }
        if (*n == 0) break;
        d.bytes.insert(d.bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    d.stored_counted = counter->load();
    return d;
}

// Encodes the chunk as one complete frame with the engine's own encoder. The braced pair of
// pointers selects the vector's range constructor, so the bytes are copied out before the local
// ByteBuffer is destroyed.
std::vector<std::uint8_t> encode_chunk(std::span<const std::uint8_t> chunk) {
    FrameEncoder encoder(image::ImageFormat::lz4);
    ByteBuffer frame;
    EXPECT_TRUE(encoder.encode(chunk, frame));
    return {frame.data(), frame.data() + frame.size()};
}

// A frame of many 64 KiB blocks, as other encoders write them.
std::vector<std::uint8_t> encode_small_blocks(std::span<const std::uint8_t> chunk) {
    LZ4F_preferences_t prefs{};
    prefs.frameInfo.blockSizeID = LZ4F_max64KB;
    prefs.frameInfo.blockMode = LZ4F_blockIndependent;
    prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
    // The bound is the worst-case frame size for these preferences, which LZ4F_compressFrame needs
    // as capacity; the vector is cut to the real length afterwards so that the next frame starts
    // right behind this one.
    std::vector<std::uint8_t> out(LZ4F_compressFrameBound(chunk.size(), &prefs));
    const std::size_t n = LZ4F_compressFrame(out.data(), out.size(), chunk.data(), chunk.size(), &prefs);
    EXPECT_FALSE(LZ4F_isError(n));
    out.resize(n);
    return out;
}

// The frames decoded on workers deliver exactly what the serial reader delivers, and fail where and as it
// fails, whatever is wrong with a frame: the bytes before the fault, then the same error.
TEST(ParallelLz4, DeliversTheSerialReadersBytesAndErrors) {
    TempDir dir;
    // The four frames below take kChunkBytes, 1 MiB, kChunkBytes and the rest, so 2 * kChunkBytes
    // + 1 MiB must not exceed these 9 MiB + 7 bytes, or subspan would be out of range.
    const auto source = mixed_bytes(9 * 1048576 + 7, 6);
    const std::span<const std::uint8_t> all(source);
    std::vector<std::vector<std::uint8_t>> frames = {encode_chunk(all.subspan(0, kChunkBytes)),
                                                     encode_small_blocks(all.subspan(kChunkBytes, 1048576)),
                                                     encode_chunk(all.subspan(kChunkBytes + 1048576, kChunkBytes)),
                                                     encode_chunk(all.subspan(2 * kChunkBytes + 1048576))};
    // starts[i] is the offset of frame i in the stream, counted from 0. The damage cases aim with
    // it, so it has to be recorded before the frame is appended.
    std::vector<std::size_t> starts;
    std::vector<std::uint8_t> stream;
    for (const auto& f : frames) {
        starts.push_back(stream.size());
        stream.insert(stream.end(), f.begin(), f.end());
    }
    using Damage = std::function<void(std::vector<std::uint8_t>&)>;
    // Offsets follow the LZ4 frame layout: four magic bytes, then the flag byte at +4, whose
    // lowest bit announces a dictionary id and whose top bits hold the version, so 0x00 there is
    // invalid. starts[3] - 1 is the last byte of frame 2, where a content checksum ends. 9 * 65536
    // falls inside frame 1 as long as its 1 MiB compresses to more than 589,824 bytes.
    const std::pair<const char*, Damage> cases[] = {
        {"intact", [](auto&) {}},
        {"a block of a large frame changed", [&](auto& s) { s[starts[2] + 4096] ^= 0x40; }},
        {"a middle block of a small-block frame changed", [&](auto& s) { s[starts[1] + 9 * 65536] ^= 0x01; }},
        {"a content checksum changed", [&](auto& s) { s[starts[3] - 1] ^= 0x01; }},
        {"a dictionary id flag set", [&](auto& s) { s[starts[2] + 4] |= 0x01; }},
        {"a frame descriptor broken", [&](auto& s) { s[starts[1] + 4] = 0x00; }},
        {"truncated inside the last frame", [&](auto& s) { s.resize(starts[3] + 1000); }},
        {"truncated after a frame's header", [&](auto& s) { s.resize(starts[2] + 7); }},
        {"trailing bytes", [](auto& s) { s.insert(s.end(), {'x', 'y', 'z', '1'}); }},
        {"a legacy frame in the middle",
         [&](auto& s) {
             // The legacy magic number 0x184C2102 in little-endian order plus four zero bytes, put
             // between two good frames so that decoding has to get past frames 0 and 1 first.
             const std::uint8_t legacy[] = {0x02, 0x21, 0x4C, 0x18, 0, 0, 0, 0};
             s.insert(s.begin() + static_cast<std::ptrdiff_t>(starts[2]), std::begin(legacy), std::end(legacy));
         }},
    };
    for (const auto& [name, damage] : cases) {
        SCOPED_TRACE(name);
        auto bytes = stream;
        damage(bytes);
        write_bytes(dir / "img.lz4", bytes);
        const auto serial = decode_all(dir / "img.lz4", 1);
        const auto parallel = decode_all(dir / "img.lz4", 4);
        EXPECT_EQ(parallel.bytes.size(), serial.bytes.size());
        // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes; the size check
        // before it gives the numbers.
        EXPECT_TRUE(parallel.bytes == serial.bytes);
        EXPECT_EQ(parallel.error, serial.error);
        if (std::string_view(name) == "intact") {
            EXPECT_FALSE(serial.error);
            EXPECT_TRUE(serial.bytes == source);
            // The counter has to reach the full compressed length of the file, not the decoded
            // length.
            EXPECT_EQ(parallel.stored_counted, bytes.size());
        } else {
            EXPECT_TRUE(serial.error);
        }
    }
}

}  // namespace
}  // namespace korvu::engine

namespace korvu::engine {
namespace {

// A consuming cancel check (the disk engine's) answers "yes" once: whoever asks must act on it. The decoder
// either fails with the cancellation or leaves the request to its caller, never swallows it.
TEST(ParallelLz4, ACancelRequestIsActedOnOrLeftForTheCaller) {
    TempDir dir;
    const auto source = mixed_bytes(3 * kChunkBytes, 7);
    std::vector<std::uint8_t> stream;
    // The source is an exact multiple of kChunkBytes, so each subspan is in range and the stream
    // holds three frames.
    for (std::size_t at = 0; at < source.size(); at += kChunkBytes) {
        auto frame = encode_chunk(std::span(source).subspan(at, kChunkBytes));
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    write_bytes(dir / "img.lz4", stream);
    for (unsigned workers : {1u, 4u}) {
        SCOPED_TRACE(workers);
        test_support::ScopedWorkerCount count(workers);
        CancelFlag flag;
        // Set before the source is opened, so the request is already pending at the first check.
        // The flag is new for each worker count because a consuming check clears it.
        flag.set();
        auto file = image::open_regular_input(dir / "img.lz4");
        ASSERT_TRUE(file);
        auto decoded = open_decoded_source(*file, image::ImageFormat::lz4, OperationControl::consuming(flag), nullptr);
        ASSERT_TRUE(decoded);
        std::vector<std::uint8_t> buffer(1 << 20);
        bool cancelled = false;
        while (true) {
            auto n = (*decoded)->read(buffer);
            if (!n) {
                cancelled = n.error().is_cancelled();
                EXPECT_TRUE(cancelled) << n.error().message();
                break;
            }
            if (*n == 0) break;
        }
        // Reaching the end of the data with the flag cleared and no cancellation error is the one
        // outcome that fails here: somebody took the request and told nobody.
        EXPECT_TRUE(cancelled || flag.is_set());
    }
}

}  // namespace
}  // namespace korvu::engine
