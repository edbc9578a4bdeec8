/*
 * Checks the read-back of a finished image file: the SHA-256 it returns, the progress steps it
 * sends, and how it ends on a wrong length or a failed read. The fixture writes a patterned file,
 * runs the verification with a job event channel attached and drains that channel afterwards, so a
 * test can compare the digest and the list of (done, total) pairs. The read-failure test also arms
 * a file fault, which has to be cleared before other file work.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/sha256.hpp"
#include "platform/file.hpp"
#include "platform/file_faults.hpp"
#include "support/temp_dir.hpp"
#include "transfer/image_publish.hpp"

namespace korvu::transfer {
namespace {

constexpr std::uint64_t MiB = 1u << 20;

// The stored image's read-back: what it hashes and the file-hash steps it sends.
class VerifyCompletedImageFile : public ::testing::Test {
protected:
    // Clears the fault even when an ASSERT leaves the test before its own clear, so that the next
    // test does not inherit it.
    void TearDown() override {
#if KORVU_TEST_HOOKS
        platform::clear_file_faults();
#endif
    }

    std::vector<std::uint8_t> write_image(std::uint64_t length) {
        std::vector<std::uint8_t> bytes(length);
        // The product alone would repeat every 256 bytes; the second term shifts the pattern every
        // 4099 bytes. Bytes 0 and 1048576 become 0 and 255, so swapping the first two mebibytes
        // changes the digest.
        for (std::uint64_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + i / 4099);
        auto file = platform::File::create_new(path);
        EXPECT_TRUE(file && file->write_all(bytes));
        return bytes;
    }

    // Runs the verification and collects the steps it sent.
    Result<std::string> verify(std::uint64_t expected, std::vector<std::pair<std::uint64_t, std::uint64_t>>& steps) {
        auto [sender, receiver] = make_job_event_channel();
        ProgressContext context;
        context.sender = std::move(sender);
        ResumableImageWriter writer;
        PublishProgress progress(context, writer);
        auto file = platform::File::open_existing_regular(path);
        if (!file) return Unexpected(file.error());
        auto digest = verify_completed_image_file(*file, expected, progress);
        // Drained only once the verification has returned. Steps are appended, so callers pass an
        // empty vector.
        while (auto e = receiver.try_recv()) {
            auto* p = std::get_if<Progress>(&*e);
            EXPECT_TRUE(p && p->progress.stage == TransferStage::verify_image_file_hash);
            if (p && p->progress.explicit_progress) steps.push_back(*p->progress.explicit_progress);
        }
        return digest;
    }

    test_support::TempDir dir{"korvu-publish"};
    fs::path path = dir / "image.incomplete";
};

TEST_F(VerifyCompletedImageFile, HashesTheWholeFileAndReportsEveryMebibyte) {
    for (std::uint64_t length : std::vector<std::uint64_t>{0, 1, MiB - 1, MiB, MiB + 1, 4 * MiB, 9 * MiB + 3}) {
        SCOPED_TRACE(length);
        std::filesystem::remove(path);
        const auto bytes = write_image(length);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> steps;
        auto digest = verify(length, steps);
        ASSERT_TRUE(digest) << digest.error().message();
        EXPECT_EQ(*digest, sha256_hex(bytes));
        std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;
        // Whole mebibytes with a shorter last step: MiB + 1 gives (1048576, 1048577) and (1048577,
        // 1048577), while an empty file gives no step.
        for (std::uint64_t done = 0; done < length;) {
            done = std::min(length, done + MiB);
            expected.emplace_back(done, length);
        }
        EXPECT_EQ(steps, expected);
    }
}

TEST_F(VerifyCompletedImageFile, AnotherLengthIsRefusedBeforeAnyStep) {
    write_image(2 * MiB);
    for (std::uint64_t expected : std::vector<std::uint64_t>{2 * MiB - 1, 2 * MiB + 1, 0}) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> steps;
        auto digest = verify(expected, steps);
        ASSERT_FALSE(digest);
        EXPECT_EQ(digest.error().message(), "completed image length differs from expected size");
        EXPECT_TRUE(steps.empty());
    }
}

#if KORVU_TEST_HOOKS
// Pieces are read ahead of the digest: a failed read is still the one reported, after the steps of the
// pieces before it only.
TEST_F(VerifyCompletedImageFile, AFailedReadEndsItAfterTheStepsOfTheEarlierPieces) {
    write_image(9 * MiB);
    // The file has nine pieces, so nth 9 fails on the last one after eight steps and nth 1 fails
    // before any step.
    for (std::uint64_t nth : std::vector<std::uint64_t>{1, 2, 5, 9}) {
        SCOPED_TRACE(nth);
        platform::set_file_fault({.op = platform::FileOp::read, .nth = nth, .error = Error::from_os(EIO)});
        std::vector<std::pair<std::uint64_t, std::uint64_t>> steps;
        auto digest = verify(9 * MiB, steps);
        ASSERT_FALSE(digest);
        EXPECT_EQ(digest.error().os_code(), EIO);
        EXPECT_EQ(steps.size(), nth - 1);
        platform::clear_file_faults();
    }
}
#endif

}  // namespace
}  // namespace korvu::transfer
