#include <gtest/gtest.h>

#include "engine/image_creation.hpp"
#include "engine/restore.hpp"
#include "image/path_rules.hpp"
#include "support/engine_fixtures.hpp"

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

}  // namespace
}  // namespace korvu::engine
