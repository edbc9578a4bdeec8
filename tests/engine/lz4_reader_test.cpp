/*
 * Checks the LZ4 frame reader against frames written by the lz4 tool and against damaged or
 * hand-made input. The fixture writes one 700000-byte source and lets the tool encode it;
 * decode_all reads a file to its end or first error and keeps what came out before that error. The
 * tests then compare bytes, error kind and text, and how far decoding got.
 */
#include <gtest/gtest.h>

#include "engine/lz4_reader.hpp"
#include "support/engine_fixtures.hpp"

namespace korvu::engine {
namespace {

using namespace test_support;

struct Decoded {
    std::vector<std::uint8_t> bytes;
    std::optional<Error> error;
};

// Opening the file, opening the reader and reading can each fail, and all three end up in the same
// error field. The reader works on *file, so file is declared first and outlives it. A read of 0
// bytes is the end of the stream.
Decoded decode_all(const fs::path& path, std::function<bool()> cancel = nullptr) {
    Decoded d;
    auto file = platform::File::open_existing_regular(path);
    if (!file) return {{}, file.error()};
    auto reader = open_lz4_frame_reader(*file, std::move(cancel));
    if (!reader) return {{}, reader.error()};
    std::vector<std::uint8_t> buffer(65536);
    while (true) {
        auto n = reader->read(buffer);
        if (!n) {
            d.error = n.error();
            return d;
        }
        if (*n == 0) return d;
        d.bytes.insert(d.bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

class Lz4Fixtures : public testing::Test {
protected:
    void SetUp() override {
        if (!have_tool("lz4")) GTEST_SKIP() << "lz4 is not installed";
        source_ = mixed_bytes(700000, 11);
        write_bytes(dir_ / "src", source_);
    }
    // The options go into the command unquoted so that several switches split into separate
    // arguments. A failed run is reported, but the path is still returned.
    fs::path lz4(const std::string& options, const std::string& name) {
        auto out = dir_ / name;
        EXPECT_EQ(run_shell("lz4 -q -c " + options + " " + quoted(dir_ / "src") + " > " + quoted(out)), 0);
        return out;
    }
    TempDir dir_;
    std::vector<std::uint8_t> source_;
};

TEST_F(Lz4Fixtures, DecodesFramesOfTheStandardTool) {
    // With 64 KiB blocks (-B4) the 700000 bytes take 11 blocks, so linked blocks (-BD) have
    // earlier ones to refer to.
    const std::pair<const char*, const char*> variants[] = {
        {"", "plain.lz4"},
        {"-BD -B4", "linked.lz4"},
        {"-BX -B5", "block-checksums.lz4"},
        {"--content-size", "content-size.lz4"},
        {"-BD -BX -B4 --content-size --no-frame-crc", "all.lz4"},
    };
    for (auto [options, name] : variants) {
        SCOPED_TRACE(name);
        auto d = decode_all(lz4(options, name));
        EXPECT_FALSE(d.error) << d.error->message();
        EXPECT_EQ(d.bytes, source_);
    }
    // Concatenated frames decode one after the other.
    auto a = read_bytes(dir_ / "plain.lz4");
    auto b = read_bytes(dir_ / "linked.lz4");
    a.insert(a.end(), b.begin(), b.end());
    write_bytes(dir_ / "two.lz4", a);
    auto d = decode_all(dir_ / "two.lz4");
    EXPECT_FALSE(d.error);
    EXPECT_EQ(d.bytes.size(), 2 * source_.size());
}

TEST_F(Lz4Fixtures, RefusesWhatThePlainDecoderWouldTreatDifferently) {
    struct Case {
        const char* name;
        std::function<std::vector<std::uint8_t>()> make;
        ErrorKind kind;
        const char* message;
        std::size_t decoded_before_error;
    };
    auto plain = [&] { return read_bytes(lz4("", "p.lz4")); };
    const Case cases[] = {
        {"legacy frame", [&] { return read_bytes(lz4("-l", "legacy.lz4")); }, ErrorKind::invalid_input,
         "unsupported LZ4 frame, legacy frame, or trailing data", 0},
        {"stray trailing byte",
         [&] {
             // One extra byte is too short for the four-byte magic of a next frame, so it counts
             // as truncation; the eight bytes of the next case fill a magic, which is then not
             // recognised. In both, the first frame has already been decoded whole.
             auto b = plain();
             b.push_back(0);
             return b;
         },
         ErrorKind::unexpected_eof, "truncated LZ4 frame", source_.size()},
        {"trailing bytes",
         [&] {
             auto b = plain();
             for (int i = 0; i < 8; ++i) b.push_back(0x55);
             return b;
         },
         ErrorKind::invalid_input, "unsupported LZ4 frame, legacy frame, or trailing data", source_.size()},
        {"cut content checksum",
         [&] {
             auto b = plain();
             b.resize(b.size() - 2);
             return b;
         },
         ErrorKind::unexpected_eof, "truncated LZ4 frame", 0},
        {"cut block",
         [&] {
             auto b = plain();
             b.resize(b.size() / 2);
             return b;
         },
         ErrorKind::unexpected_eof, "truncated LZ4 frame", 0},
        {"empty data block",
         [] { return std::vector<std::uint8_t>{0x04, 0x22, 0x4d, 0x18, 0x60, 0x40, 0x82, 0x00, 0x00, 0x00, 0x80}; },
         ErrorKind::invalid_input, "empty LZ4 data blocks are not supported", 0},
        {"empty file", [] { return std::vector<std::uint8_t>{}; }, ErrorKind::invalid_input,
         "LZ4 stream contains no complete frame", 0},
        {"corrupt block",
         [&] {
             // The flipped byte lies in the block data and leaves the framing whole, so the error
             // comes from decoding. With a null message, neither the text nor the byte count is
             // checked for this case.
             auto b = plain();
             b[b.size() / 2] ^= 0xff;
             return b;
         },
         ErrorKind::invalid_data, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(dir_ / "case.lz4", c.make());
        auto d = decode_all(dir_ / "case.lz4");
        ASSERT_TRUE(d.error);
        EXPECT_EQ(d.error->kind(), c.kind);
        if (c.message) {
            EXPECT_EQ(d.error->message(), c.message);
        }
        // The walk refuses a broken frame before any of its bytes is decoded.
        EXPECT_EQ(d.bytes.size(), c.message ? c.decoded_before_error : d.bytes.size());
    }
}

TEST_F(Lz4Fixtures, CancellationAndAGrowingFile) {
    const auto path = lz4("-B4", "c.lz4");
    int calls = 0;
    // Calls 1 to 3 let decoding go on and the fourth cancels, so the reader has to keep asking
    // during the stream.
    auto d = decode_all(path, [&] { return ++calls > 3; });
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->marker(), ErrorMarker::operation_cancelled);

    auto file = platform::File::open_existing_regular(path);
    ASSERT_TRUE(file);
    auto reader = open_lz4_frame_reader(*file, nullptr);
    ASSERT_TRUE(reader);
    std::vector<std::uint8_t> all(source_.size());
    std::size_t got = 0;
    // Stops as soon as the full source is out, without the read that would return 0, so the reader
    // has not yet reported its end when the file grows.
    while (got < all.size()) {
        auto n = reader->read(std::span(all).subspan(got));
        ASSERT_TRUE(n && *n > 0);
        got += *n;
    }
    auto more = read_bytes(path);
    more.push_back(1);
    write_bytes(path, more);
    std::uint8_t one[1];
    auto n = reader->read(one);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "LZ4 input length changed while it was being decoded");
}

}  // namespace
}  // namespace korvu::engine
