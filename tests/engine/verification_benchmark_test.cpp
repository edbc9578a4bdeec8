/*
 * Covers two read-only jobs: deciding whether a stored image can be trusted, and timing reads of a
 * file. The verification tests vary sidecars, mode and pending cancellation, and check the
 * returned digest or the exact error. The benchmark test replaces the clock, so elapsed time and
 * throughput are fixed numbers and do not depend on the machine.
 */
#include <gtest/gtest.h>

#include "engine/benchmark.hpp"
#include "engine/image_creation.hpp"
#include "engine/verification.hpp"
#include "image/image_set.hpp"
#include "image/path_rules.hpp"
#include "support/engine_fixtures.hpp"

namespace korvu::engine {
namespace {

using image::VerificationMode;
using namespace test_support;

void write_text(const fs::path& path, const std::string& text) { write_bytes(path, {text.begin(), text.end()}); }

TEST(VerifyStoredImage, SidecarsDecideTheTrustedDigest) {
    TempDir dir;
    const auto img = dir / "disk.dd";
    write_bytes(img, mixed_bytes(3 * 1048576 + 5));
    const std::string digest = sha256_hex(read_bytes(img));
    // If error is set, the call must fail with that text and trusted is not looked at. If both are
    // empty, the image is accepted but no digest has been confirmed.
    struct Case {
        const char* name;
        std::function<void()> sidecars;
        VerificationMode mode;
        std::optional<std::string> trusted;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"matching manifest", [&] { write_text(dir / "disk.dd.sha256", digest + "\n"); }, VerificationMode::require,
         digest, std::nullopt},
        {"wrong manifest", [&] { write_text(dir / "disk.dd.sha256.txt", std::string(64, 'a') + "\n"); },
         VerificationMode::require, std::nullopt, "SHA-256 manifest does not match the stored image"},
        {"no sidecar, allowed", [] {}, VerificationMode::allow_unverified, std::nullopt, std::nullopt},
        {"no sidecar, required", [] {}, VerificationMode::require, std::nullopt, "required SHA-256 manifest is missing"},
        {"no sidecar, skipped", [] {}, VerificationMode::skip, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both manifest names are cleared before the case writes its own, because the directory is
        // shared and a manifest left by an earlier case would decide this one.
        for (auto suffix : {".sha256", ".sha256.txt"}) fs::remove(dir / (std::string("disk.dd") + suffix));
        c.sidecars();
        CancelFlag cancel;
        EngineProgressSink sink;
        auto r = verify_stored_image(img, c.mode, cancel, sink);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), *c.error);
        } else {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, c.trusted);
        }
    }
}

TEST(VerifyStoredImage, MetadataChecksAndCancellation) {
    TempDir dir;
    write_bytes(dir / "src", mixed_bytes(2 * 1048576));
    const auto img = dir / "a.zst";
    CancelFlag cancel;
    EngineProgressSink sink;
    auto created = create_image(dir / "src", img, image::ImageFormat::zstandard, 1048576, cancel, sink);
    ASSERT_TRUE(created);
    auto trusted = verify_stored_image(img, VerificationMode::require, cancel, sink);
    ASSERT_TRUE(trusted);
    // Creating the image left a sidecar that satisfies require, and the digest returned is the one
    // create_image reported.
    EXPECT_EQ(*trusted, created->image_sha256);
    // skip: only size and compression are checked
    auto skipped = verify_stored_image(img, VerificationMode::skip, cancel, sink);
    ASSERT_TRUE(skipped);
    // Success with an empty value: skipping must not pass off a recorded digest as a checked one.
    EXPECT_FALSE(*skipped);

    // verify_stored_image consumes a pending Ctrl+C; check_stored_image leaves it set.
    cancel.set();
    auto v = verify_stored_image(img, VerificationMode::require, cancel, sink);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().marker(), ErrorMarker::verification_cancelled);
    EXPECT_FALSE(cancel.is_set());
    // Has to be set again, because the call before consumed the first request.
    cancel.set();
    auto s = verify_stored_image(img, VerificationMode::skip, cancel, sink);
    ASSERT_FALSE(s);
    // The mode decides the marker: with skip a cancellation is reported as that of the operation,
    // with require as that of the verification.
    EXPECT_EQ(s.error().marker(), ErrorMarker::operation_cancelled);
    EXPECT_FALSE(cancel.is_set());

    auto file = image::open_regular_input(img);
    ASSERT_TRUE(file);
    cancel.set();
    auto c = check_stored_image(img, *file, VerificationMode::require, cancel, sink);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().marker(), ErrorMarker::verification_cancelled);
    EXPECT_TRUE(cancel.is_set());
    // check_stored_image left the request pending, so it is cleared by hand; otherwise the next
    // check would be cancelled as well.
    cancel.clear();
    auto ok = check_stored_image(img, *file, VerificationMode::require, cancel, sink);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_TRUE(ok->verified);
    EXPECT_EQ(ok->stored_sha256, created->image_sha256);

    // A stored image that grew no longer matches its metadata.
    auto bytes = read_bytes(img);
    // One added byte is enough, and the size comparison applies even in skip mode, where a digest
    // is not returned.
    bytes.push_back(0);
    write_bytes(img, bytes);
    auto grown = verify_stored_image(img, VerificationMode::skip, cancel, sink);
    ASSERT_FALSE(grown);
    EXPECT_EQ(grown.error().message(), "image metadata stored_size does not match the stored image");
}

// A clock that advances one millisecond whenever it is read.
class TickingClock final : public Clock {
public:
    // Counts up before returning, so the first reading is 1 ms and two consecutive readings are 1
    // ms apart.
    std::chrono::nanoseconds monotonic() const override { return std::chrono::milliseconds(++ticks_); }
    std::int64_t utc_nanos() const override { return 0; }
    void sleep_for(std::chrono::nanoseconds) const override {}

private:
    // Mutable because Clock declares monotonic() const, while each reading has to advance the
    // count.
    mutable std::int64_t ticks_ = 0;
};

TEST(BenchmarkFile, ReadsEveryPassAndReportsThroughput) {
    TempDir dir;
    write_bytes(dir / "f", mixed_bytes(3 * 1048576 + 7));
    write_bytes(dir / "empty", {});
    TickingClock clock;
    auto r = run_benchmark_file(dir / "f", 1048576, 3, clock);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->file_size, 3u * 1048576 + 7);
    // Counts the bytes of all passes together: 3 * 3145735 = 9437205.
    EXPECT_EQ(r->bytes_read, 3 * r->file_size);
    EXPECT_EQ(r->passes, 3u);
    EXPECT_EQ(r->block_size, 1048576u);
    EXPECT_EQ(r->note, kBenchmarkNote);
    EXPECT_EQ(r->elapsed.seconds, 0u);
    // Exactly one tick for three passes, so the clock may be read once before the first pass and
    // once after the last; a reading in between would make this longer.
    EXPECT_EQ(r->elapsed.nanos, 1'000'000u);
    // 9437205 bytes in 0.001 s is 9437205000 bytes per second.
    EXPECT_DOUBLE_EQ(r->throughput, static_cast<double>(r->bytes_read) * 1000.0);

    auto empty = run_benchmark_file(dir / "empty", 1048576, 1, clock);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->bytes_read, 0u);
    // An empty file is a valid input with zero throughput, since time has passed on this clock
    // even though nothing was read.
    EXPECT_EQ(empty->throughput, 0.0);

    struct Case {
        fs::path path;
        std::uint32_t passes;
        std::string message;
    };
    const Case errors[] = {
        {dir / "f", 0, "passes must be at least one"},
        {dir.path(), 1, "input must be an existing regular file, not a link or device"},
    };
    for (const auto& c : errors) {
        auto e = run_benchmark_file(c.path, 1048576, c.passes, clock);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().message(), c.message);
    }
    // This clock is not advanced here, so start and end are equal; the run has to report that and
    // not divide by zero.
    ManualClock frozen;
    auto zero = run_benchmark_file(dir / "f", 1048576, 1, frozen);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().message(), "benchmark elapsed time must be nonzero");
    // 10 bytes in 2.5 s; the nanoseconds have to be counted in, as whole seconds alone would give
    // 5.
    EXPECT_EQ(benchmark_throughput(10, {2, 500'000'000}).value(), 4.0);
}

}  // namespace
}  // namespace korvu::engine
