#include <gtest/gtest.h>

#include "engine/chunked_capture.hpp"
#include "engine/image_creation.hpp"
#include "engine/restore.hpp"
#include "engine/verification.hpp"
#include "image/image_set.hpp"
#include "support/engine_fixtures.hpp"
#include "support/worker_count.hpp"

namespace korvu::engine {
namespace {

using image::ImageFormat;
using image::VerificationMode;
using namespace test_support;

constexpr std::uint64_t kBlock = 1048576;

struct Restored {
    Result<RestoreSummary> result;
    std::vector<ProgressEvent> events;
    std::vector<std::uint8_t> output;
};

Restored restore_with(unsigned workers, const fs::path& image, const fs::path& output, VerificationMode mode) {
    test_support::ScopedWorkerCount count(workers);
    CancelFlag cancel;
    HookSink rec;
    auto r = restore_image(image, output, kBlock, mode, cancel, rec.sink);
    Restored out{std::move(r), std::move(rec.events), {}};
    if (out.result) out.output = read_bytes(output);
    fs::remove(output);
    return out;
}

// The stages in the order they report, each once per run of consecutive events.
std::vector<OperationStage> stage_order(const std::vector<ProgressEvent>& events) {
    std::vector<OperationStage> order;
    for (const auto& e : events)
        if (order.empty() || order.back() != e.stage) order.push_back(e.stage);
    return order;
}

std::vector<ProgressEvent> outside_copy(const std::vector<ProgressEvent>& events) {
    std::vector<ProgressEvent> kept;
    for (const auto& e : events)
        if (e.stage != OperationStage::copy_image) kept.push_back(e);
    return kept;
}

// With workers the stored-image hash runs beside the copy; what the caller sees must not change: the stages
// in the same order with the same events (the copy's own events follow the decoder's read sizes, which
// differ between one thread and several), the same summary and the same output as the one-thread restore.
TEST(RestoreImage, OverlappedRestoreIsSeenExactlyAsTheSerialOne) {
    TempDir dir;
    const auto source = dir / "src";
    const auto bytes = mixed_bytes(13 * 1048576 + 7, 3);
    write_bytes(source, bytes);
    const std::pair<ImageFormat, const char*> formats[] = {
        {ImageFormat::raw, "a.dd"}, {ImageFormat::gzip, "a.gz"}, {ImageFormat::zstandard, "a.zst"},
        {ImageFormat::lz4, "a.lz4"}};
    for (auto [format, name] : formats) {
        const auto image = dir / name;
        CancelFlag cancel;
        EngineProgressSink quiet;
        ASSERT_TRUE(create_image(source, image, format, kBlock, cancel, quiet));
        for (auto mode : {VerificationMode::require, VerificationMode::allow_unverified, VerificationMode::skip}) {
            SCOPED_TRACE(testing::Message() << name << " mode " << static_cast<int>(mode));
            auto serial = restore_with(1, image, dir / "out", mode);
            auto overlapped = restore_with(4, image, dir / "out", mode);
            ASSERT_TRUE(serial.result) << serial.result.error().message();
            ASSERT_TRUE(overlapped.result) << overlapped.result.error().message();
            EXPECT_EQ(serial.output, bytes);
            EXPECT_EQ(overlapped.output, bytes);
            EXPECT_EQ(overlapped.result->stored_sha256, serial.result->stored_sha256);
            EXPECT_EQ(overlapped.result->verified, serial.result->verified);
            EXPECT_EQ(overlapped.result->verification_skipped, serial.result->verification_skipped);
            EXPECT_EQ(overlapped.result->output_bytes, serial.result->output_bytes);
            EXPECT_EQ(overlapped.result->format, format);
            EXPECT_EQ(stage_order(overlapped.events), stage_order(serial.events));
            EXPECT_EQ(outside_copy(overlapped.events), outside_copy(serial.events));
            ASSERT_FALSE(overlapped.events.empty());
            EXPECT_EQ(overlapped.events.back(), serial.events.back());
        }
    }
    for (const auto& name : dir.entries()) EXPECT_EQ(name.find(".incomplete"), std::string::npos) << name;
}

// The recheck compares regions of the second pass with those of the first: any change of content or size is
// found, and its events are those of a plain SHA-256 pass.
TEST(RecheckStoredFile, FindsEveryChangeAndReportsLikeTheHashPass) {
    TempDir dir;
    const auto path = dir / "stored";
    const std::size_t size = 9 * 1048576 + 3;  // two whole 4 MiB regions and a short one
    const auto original = mixed_bytes(size, 9);
    struct Case {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> change;
        bool same;
    };
    const Case cases[] = {
        {"unchanged", [](std::vector<std::uint8_t>&) {}, true},
        {"first byte", [](std::vector<std::uint8_t>& b) { b[0] ^= 1; }, false},
        {"middle region", [](std::vector<std::uint8_t>& b) { b[4194304 + 77] ^= 0x80; }, false},
        {"last byte", [](std::vector<std::uint8_t>& b) { b.back() ^= 1; }, false},
        {"grown", [](std::vector<std::uint8_t>& b) { b.push_back(0); }, false},
        {"shrunk", [](std::vector<std::uint8_t>& b) { b.pop_back(); }, false},
        {"shrunk to a region boundary", [](std::vector<std::uint8_t>& b) { b.resize(8388608); }, false},
    };
    for (unsigned workers : {1u, 4u}) {
        test_support::ScopedWorkerCount count(workers);
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << workers << " workers");
            write_bytes(path, original);
            auto file = platform::File::open_existing_regular(path);
            ASSERT_TRUE(file);
            CancelFlag cancel;
            HookSink first;
            RegionDigests regions;
            auto digest = hash_stored_file_in_place(*file, OperationStage::verify_sha256, cancel, first.sink, regions);
            ASSERT_TRUE(digest);
            EXPECT_EQ(*digest, sha256_hex(original));
            EXPECT_EQ(regions.size, size);
            EXPECT_EQ(regions.regions.size(), 3u);

            auto changed = original;
            c.change(changed);
            write_bytes(path, changed);
            auto again = platform::File::open_existing_regular(path);
            ASSERT_TRUE(again);
            HookSink plain, recheck;
            ASSERT_TRUE(hash_file_sha256(*again, OperationStage::recheck_sha256, cancel, plain.sink));
            auto same = recheck_stored_file(*again, regions, OperationStage::recheck_sha256, cancel, recheck.sink);
            ASSERT_TRUE(same) << same.error().message();
            EXPECT_EQ(*same, c.same);
            EXPECT_EQ(recheck.events, plain.events);
        }
    }
}

TEST(RecheckStoredFile, CancellationIsAVerificationCancel) {
    TempDir dir;
    write_bytes(dir / "stored", mixed_bytes(6 * 1048576, 2));
    auto file = platform::File::open_existing_regular(dir / "stored");
    ASSERT_TRUE(file);
    CancelFlag cancel;
    RegionDigests regions;
    HookSink rec;
    ASSERT_TRUE(hash_stored_file_in_place(*file, OperationStage::verify_sha256, cancel, rec.sink, regions));
    int seen = 0;
    EngineProgressSink stop_at_third([&](const ProgressEvent&) -> Result<void> {
        if (++seen == 3) cancel.set();
        return {};
    });
    auto r = recheck_stored_file(*file, regions, OperationStage::recheck_sha256, cancel, stop_at_third);
    ASSERT_FALSE(r);
    EXPECT_TRUE(image::is_verification_cancelled(r.error()));
    EXPECT_EQ(seen, 3);
}

}  // namespace
}  // namespace korvu::engine
