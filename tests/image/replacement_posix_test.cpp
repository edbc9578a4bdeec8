// The replacement stopped by a crash at every file operation, in forked children.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/sha256.hpp"
#include "image/metadata.hpp"
#include "image/replacement_fixture.hpp"
#include "platform/file_faults.hpp"

namespace korvu::image {
namespace {

using namespace korvu::image::test;
using platform::FileOp;

// Real image sets: zstd images of two sources with their metadata and seek index.
struct ToolSets {
    SetFiles old_set, new_set;
};

std::optional<ToolSets> make_tool_sets() {
    if (!korvu::test_support::image_have_tool("zstd") || !korvu::test_support::image_have_tool("python3")) return std::nullopt;
    ImageTempDir t;
    ToolSets out;
    int seed = 1;
    // The seed sets the length as well as the pattern: seed 1 gives 104096 bytes and seed 2 gives
    // 108192. The two sets therefore differ, and a comparison by bytes can tell which one stands
    // at the final names.
    for (SetFiles* set : {&out.old_set, &out.new_set}) {
        const fs::path img = t / ("x" + std::to_string(seed) + ".zst");
        korvu::test_support::image_make_tool_image(img, korvu::test_support::image_pattern(100000u + 4096u * seed, seed), 2, true);
        for (std::string_view suffix : {"", ".meta.ini", ".seek"}) (*set)[std::string(suffix)] = image_read_file(plus(img, suffix));
        ++seed;
    }
    return out;
}

// The image at its final name decodes with the standard tool to the digest its own metadata records.
void expect_final_image_decodes(const Scene& s) {
    // A crash after the old image has moved out and before the new one is in leaves no image at
    // this name, so there is nothing to decode.
    if (!fs::exists(s.image)) return;
    const Bytes decoded = korvu::test_support::image_run_filter("zstd -dc", image_read_file(s.image));
    auto meta = parse_image_metadata(std::span<const std::uint8_t>(image_read_file(plus(s.image, ".meta.ini"))));
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(sha256_hex(decoded), meta->original_sha256);
}

// SQLite-style: the process stops at every file operation of a replacement; what is left is classified
// as the record says, both sets can still be found whole, and running again either finishes or refuses
// without touching anything.
TEST(ReplacementTransaction, CrashAtEveryFileOperation) {
    const auto sets = make_tool_sets();
    if (!sets) GTEST_SKIP() << "zstd or python3 is not installed";
    for (bool links : {true, false}) {
        SCOPED_TRACE(links ? "hard links" : "renames");
        auto arm_volume = [&] {
            // Failing the first hard link as unsupported, without stopping the process, makes the
            // run fall back to renames.
            if (!links) platform::add_file_fault({FileOp::hard_link, 1, false, 86, Error(ErrorKind::unsupported, "no links")});
        };
        std::uint64_t total = 0;
        {
            Scene s(sets->old_set, sets->new_set);
            // An operation number this high is not reached, so the run completes and the counters
            // give the number of crash points for the loop below.
            platform::set_file_fault({FileOp::any, UINT64_MAX, false, 86, Error(ErrorKind::other, "unused")});
            arm_volume();
            ASSERT_TRUE(run_image_replacement(s.plan).has_value());
            total = platform::file_op_count(FileOp::any);
            // The four links are one probe, two sidecars and the image. Without link support only
            // the failed probe is counted.
            EXPECT_EQ(platform::file_op_count(FileOp::hard_link), links ? 4u : 1u);
            platform::clear_file_faults();
        }
        ASSERT_GT(total, 20u);
        for (std::uint64_t nth = 1; nth <= total; ++nth) {
            SCOPED_TRACE(::testing::Message() << "crash at operation " << nth);
            // The scene is built before the fork so that both processes know the same paths. The
            // fault is armed in the child alone, so building the scene does not count towards nth
            // and the parent's later run is undisturbed.
            Scene s(sets->old_set, sets->new_set);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                platform::set_file_fault({FileOp::any, nth, true, 86, Error(ErrorKind::other, "crash")});
                arm_volume();
                (void)run_image_replacement(s.plan);
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status));
            // Status 86 comes from the injected stop. A child whose fault never fired would leave
            // through _exit with 0.
            EXPECT_EQ(WEXITSTATUS(status), 86);

            EXPECT_TRUE(s.whole(s.old_set, s.backup, "old"));
            EXPECT_TRUE(s.whole(s.new_set, s.stage, "disk.img.zst"));
            // The image goes in last, so its presence at the final name must mean that its
            // sidecars belong to the same set.
            if (fs::exists(s.image)) {
                EXPECT_TRUE(s.in_place(s.old_set) || s.in_place(s.new_set));
            }
            expect_final_image_decodes(s);

            // The outer result tells whether the record could be read; the inner optional is empty
            // when the crash came before a record existed.
            const auto record = parse_replacement_transaction(s.backup / "transaction.txt");
            ASSERT_TRUE(record.has_value()) << record.error().message();
            const bool untouched = s.in_place(s.old_set);
            auto check = check_replacement_recovery(s.plan);
            if (!*record) {
                EXPECT_TRUE(untouched);
                EXPECT_TRUE(check.has_value()) << check.error().message();
            } else if (!untouched) {
                expect_error(check, "existing image set changed after overwrite consent");
            } else {
                expect_error(check, (*record)->state == ReplacementState::prepared
                                        ? "image replacement is PREPARED; manual recovery is required"
                                        : "image replacement is COMMITTED; manual recovery is required");
            }

            const auto before = s.snapshot();
            auto again = run_image_replacement(s.plan);
            // PREPARED with the old set disturbed is the one state that refuses, even if the new
            // set is already fully in place but not yet marked COMMITTED. With no record, an
            // untouched old set or a COMMITTED record, the second run must succeed.
            if (*record && (*record)->state == ReplacementState::prepared && !untouched) {
                expect_error(again, "existing image set changed after overwrite consent");
                EXPECT_EQ(s.snapshot(), before);
            } else {
                ASSERT_TRUE(again.has_value()) << again.error().message();
                EXPECT_TRUE(s.in_place(s.new_set));
                expect_final_image_decodes(s);
            }
        }
    }
}

}  // namespace
}  // namespace korvu::image
