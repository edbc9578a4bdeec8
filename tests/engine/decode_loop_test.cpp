#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/sha256.hpp"
#include "engine/image_creation.hpp"
#include "engine/restore.hpp"
#include "image/path_rules.hpp"
#include "platform/file_faults.hpp"
#include "support/engine_fixtures.hpp"
#include "support/worker_count.hpp"

namespace korvu::engine {
namespace {

using image::ImageFormat;
using namespace test_support;

// Collects what the restore to disk would write; sector-sized pieces only count as complete.
class FakeDevice final : public DecodedDeviceSink {
public:
    explicit FakeDevice(std::uint32_t sector) : sector_(sector) {}
    Result<void> write_all(std::span<const std::uint8_t> bytes) override {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return {};
    }
    bool has_partial_sector() const override { return bytes_.size() % sector_ != 0; }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::uint32_t sector_;
    std::vector<std::uint8_t> bytes_;
};

// Takes the blocks a pooled decoder lends and lets them go late: each is copied out only once more than
// `hold` are held, or when the decoder asks for its memory back, or at the end. A block whose memory was
// reused before its release, or a source gone before the sink let go, shows in the bytes (or to ASan).
class LateLendingDevice final : public DecodedDeviceSink {
public:
    LateLendingDevice(std::size_t hold, std::optional<std::uint64_t> fail_at) : hold_(hold), fail_at_(fail_at) {}
    Result<void> write_all(std::span<const std::uint8_t> bytes) override {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return {};
    }
    bool has_partial_sector() const override { return false; }
    bool decodes_in_place() const override { return true; }
    std::span<std::uint8_t> decode_space() override {
        space_.resize(65536);
        return space_;
    }
    Result<void> commit_decoded(std::size_t n) override {
        release(held_.size());
        bytes_.insert(bytes_.end(), space_.begin(), space_.begin() + static_cast<long>(n));
        return {};
    }
    // The blocks still held stay held: only the loop's last wait lets them go.
    std::string decoded_digest() override {
        Sha256 digest;
        digest.update(bytes_);
        for (auto block : held_) digest.update(block);
        return digest_hex(digest.finish());
    }
    bool takes_lent() const override { return true; }
    Result<void> take_lent(std::span<const std::uint8_t> block) override {
        if (fail_at_ && lent_ + 1 == *fail_at_) return fail(ErrorKind::other, "sink failed");
        held_.push_back(block);
        ++lent_;
        if (held_.size() > hold_) release(held_.size() - hold_);
        return {};
    }
    bool lent_released(std::uint64_t count) override { return released_ >= count; }
    void wait_lent_released(std::uint64_t count) override {
        if (count > released_) release(static_cast<std::size_t>(std::min<std::uint64_t>(count - released_, held_.size())));
    }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    std::uint64_t lent() const { return lent_; }
    std::size_t held() const { return held_.size(); }

private:
    void release(std::size_t n) {
        for (; n > 0; --n, ++released_) {
            bytes_.insert(bytes_.end(), held_.front().begin(), held_.front().end());
            held_.pop_front();
        }
    }
    std::size_t hold_;
    std::optional<std::uint64_t> fail_at_;  // the block whose take fails
    std::deque<std::span<const std::uint8_t>> held_;
    std::uint64_t lent_ = 0;
    std::uint64_t released_ = 0;
    std::vector<std::uint8_t> space_;
    std::vector<std::uint8_t> bytes_;
};

struct Image {
    TempDir dir;
    std::vector<std::uint8_t> source;
    fs::path path;
    Image(ImageFormat format, std::size_t size) : source(mixed_bytes(size, 4)), path(dir / "img") {
        write_bytes(dir / "src", source);
        CancelFlag cancel;
        EngineProgressSink sink;
        auto r = create_image(dir / "src", path, format, 1048576, cancel, sink);
        if (!r) ADD_FAILURE() << r.error().message();
    }
};

TEST(DecodeLoops, EveryFormatIntoTheDeviceAndTheEdgeWriter) {
    for (auto format : {ImageFormat::raw, ImageFormat::gzip, ImageFormat::zstandard, ImageFormat::lz4}) {
        SCOPED_TRACE(static_cast<int>(format));
        Image img(format, 5 * 1048576 + 4096);
        const std::uint64_t stored_size = fs::file_size(img.path);
        {
            auto file = image::open_regular_input(img.path);
            ASSERT_TRUE(file);
            FakeDevice device(4096);
            std::vector<ProgressEvent> events;
            const DeviceProgressContext context{img.source.size() - 4096 + 100, 4096};
            auto r = decode_image_to_device(*file, format, device, context, 1048576,
                                            {nullptr, [&](const ProgressEvent& e) { events.push_back(e); }},
                                            OperationStage::write_disk);
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(device.bytes(), img.source);
            EXPECT_EQ(r->decoded_bytes, img.source.size());
            EXPECT_EQ(r->decoded_sha256, sha256_hex(img.source));
            ASSERT_GE(events.size(), 3u);
            EXPECT_EQ(events.front().done, 0u);
            for (const auto& e : events) {
                EXPECT_EQ(e.done % 4096, 0u);
                EXPECT_LE(e.done, context.extent);
                EXPECT_EQ(e.total, context.extent);
                EXPECT_FALSE(e.extra);
            }
            // The finalizing event comes twice.
            EXPECT_TRUE(events[events.size() - 1].finalizing && events[events.size() - 2].finalizing);
            EXPECT_EQ(events.back().done, context.extent / 4096 * 4096);
        }
        {
            auto file = image::open_regular_input(img.path);
            ASSERT_TRUE(file);
            image::DecodedImageEdges edges(img.source.size());
            std::vector<ProgressEvent> events;
            auto r = decode_image_to_bounded_writer(*file, stored_size, format, edges, 1048576,
                                                    {nullptr, [&](const ProgressEvent& e) { events.push_back(e); }},
                                                    OperationStage::validate_image);
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->decoded_sha256, sha256_hex(img.source));
            EXPECT_EQ(r->stored_bytes_read, stored_size);
            EXPECT_EQ(events.back().extra, img.source.size());
            for (const auto& e : events) EXPECT_LE(e.done, stored_size);
        }
    }
}

TEST(DecodeLoops, PartialSectorCancellationAndBoundedOutput) {
    Image img(ImageFormat::zstandard, 3 * 1048576 + 100);
    auto file = image::open_regular_input(img.path);
    ASSERT_TRUE(file);
    const std::uint64_t stored_size = fs::file_size(img.path);
    FakeDevice device(512);
    auto partial = decode_image_to_device(*file, ImageFormat::zstandard, device, {img.source.size(), 512}, 1048576,
                                          {nullptr, nullptr}, OperationStage::write_disk);
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(partial.error().message(), "decoded output ended on a partial logical sector");
    EXPECT_EQ(device.bytes(), img.source);  // the whole prefix was written first

    ASSERT_TRUE(file->seek(0));
    int asked = 0;
    FakeDevice second(512);
    auto cancelled = decode_image_to_device(*file, ImageFormat::zstandard, second, {img.source.size(), 512}, 1048576,
                                            {[&] { return ++asked > 2; }, nullptr}, OperationStage::write_disk);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().marker(), ErrorMarker::operation_cancelled);
    EXPECT_EQ(second.bytes().size(), 2u * 1048576);

    ASSERT_TRUE(file->seek(0));
    image::DecodedImageEdges small(img.source.size() - 1);
    auto bounded = decode_image_to_bounded_writer(*file, stored_size, ImageFormat::zstandard, small, 1048576,
                                                  {nullptr, nullptr}, OperationStage::validate_image);
    ASSERT_FALSE(bounded);
}

// A sink that takes lent blocks gets every decoded byte in order whether it lets each go at once, a few
// blocks later or only when the decoder needs the memory back, and it has let every one go by the time the
// loop returns, after a failure too.
TEST(DecodeLoops, LentBlocksStayValidUntilTheSinkLetsThemGo) {
    constexpr std::size_t MiB = 1048576;
    ScopedWorkerCount workers(4);
    for (auto format : {ImageFormat::zstandard, ImageFormat::lz4}) {
        Image img(format, 9 * MiB + 4096);
        struct Case {
            std::size_t hold;
            std::optional<std::uint64_t> fail_at;
        } cases[] = {{0, {}}, {3, {}}, {1000, {}}, {1000, 5}, {2, 7}};
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("format {}, {} held, failing at {}", static_cast<int>(format), c.hold,
                                     c.fail_at.value_or(0)));
            auto file = image::open_regular_input(img.path);
            ASSERT_TRUE(file);
            LateLendingDevice device(c.hold, c.fail_at);
            auto r = decode_image_to_device(*file, format, device, {img.source.size(), 512}, MiB,
                                            {nullptr, nullptr}, OperationStage::write_disk);
            EXPECT_EQ(device.held(), 0u) << "a lent block outlived the loop";
            if (c.fail_at) {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().message(), "sink failed");
                EXPECT_EQ(device.bytes(), std::vector(img.source.begin(),
                                                      img.source.begin() + static_cast<long>((*c.fail_at - 1) * MiB)));
                continue;
            }
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_GT(device.lent(), 0u);
            EXPECT_EQ(device.bytes(), img.source);
            EXPECT_EQ(r->decoded_bytes, img.source.size());
            EXPECT_EQ(r->decoded_sha256, sha256_hex(img.source));
        }
    }
}

// The writing decode opened before its loop decodes its first frames while the handle is read and moved
// elsewhere, and still delivers the image's bytes; what fails meanwhile is reported by the loop after its
// first event, as the loop that opens the decode itself reports it.
TEST(DecodeLoops, DecodeOpenedBeforeTheLoopDeliversTheSameBytesAndErrors) {
    constexpr std::size_t MiB = 1048576;
    ScopedWorkerCount workers(4);
    TempDir dir;
    // Incompressible, so that the stored image is longer than what the decoder reads ahead.
    const auto source = noise_bytes(24 * MiB, 29);
    write_bytes(dir / "src", source);
    for (auto format : {ImageFormat::zstandard, ImageFormat::lz4, ImageFormat::raw}) {
        SCOPED_TRACE(static_cast<int>(format));
        const fs::path path = dir / fmt::format("img{}", static_cast<int>(format));
        CancelFlag cancel;
        EngineProgressSink sink;
        ASSERT_TRUE(create_image(dir / "src", path, format, MiB, cancel, sink));
        auto file = image::open_regular_input(path);
        ASSERT_TRUE(file);
        auto dup = file->duplicate();
        ASSERT_TRUE(dup);
        DeviceDecode decode(*dup, format, nullptr);
        // The handle's position is the caller's: decoding ahead neither uses nor moves it.
        ASSERT_TRUE(file->seek(5 * MiB));
        std::thread ahead([&] { decode.decode_ahead(); });
        std::vector<std::uint8_t> scratch(3 * MiB);
        ASSERT_TRUE(file->read_exact_at(MiB, scratch));
        ahead.join();
        auto position = file->position();
        ASSERT_TRUE(position);
        EXPECT_EQ(*position, 5 * MiB);
        // Only the decoders that read at the position need it back where the decode began.
        if (format != ImageFormat::zstandard) {
            ASSERT_TRUE(file->seek(0));
        }
        FakeDevice device(512);
        std::vector<ProgressEvent> events;
        auto r = decode_image_to_device(decode, device, {source.size(), 512}, MiB,
                                        {nullptr, [&](const ProgressEvent& e) { events.push_back(e); }},
                                        OperationStage::write_disk);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(device.bytes().size(), source.size());
        EXPECT_TRUE(device.bytes() == source);
        EXPECT_EQ(r->decoded_sha256, sha256_hex(source));
        EXPECT_EQ(r->stored_bytes_read, fs::file_size(path));
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front().done, 0u);

        // The first read of the image fails: once while decoding ahead, once in the loop's own opening.
        std::vector<std::string> errors;
        for (bool opened_before : {true, false}) {
            ASSERT_TRUE(file->seek(0));
            platform::set_file_fault({.op = platform::FileOp::read, .nth = 1});
            FakeDevice failing(512);
            std::vector<ProgressEvent> seen;
            const OperationControl control{nullptr, [&](const ProgressEvent& e) { seen.push_back(e); }};
            Result<DecodeResult> outcome;
            if (opened_before) {
                DeviceDecode early(*file, format, nullptr);
                early.decode_ahead();
                outcome = decode_image_to_device(early, failing, {source.size(), 512}, MiB, control,
                                                 OperationStage::write_disk);
            } else {
                outcome = decode_image_to_device(*file, format, failing, {source.size(), 512}, MiB, control,
                                                 OperationStage::write_disk);
            }
            platform::clear_file_faults();
            ASSERT_FALSE(seen.empty());
            EXPECT_EQ(seen.front().done, 0u);
            // A frame walk that fails leaves LZ4 to its serial reader, which reads again.
            if (format == ImageFormat::lz4) continue;
            ASSERT_FALSE(outcome);
            errors.push_back(outcome.error().message());
            EXPECT_EQ(seen.size(), 1u);
            EXPECT_TRUE(failing.bytes().empty());
        }
        if (errors.empty()) continue;
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_EQ(errors[0], errors[1]);
    }
}

}  // namespace
}  // namespace korvu::engine
