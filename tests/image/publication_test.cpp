/*
 * Tests how an image and its sidecar files appear under their final names as one ordered set.
 * publish_set plays a whole capture: it checks the names, writes and finishes the temporaries,
 * then hands them to publish_image_set, which renames the partition table, metadata, seek index
 * and image in that order. The main tests first count the file operations of a clean run, then
 * repeat it with a failure or a process exit at each one. Whatever the stopping point, an image
 * that is present must have its sidecars beside it. The fault state is shared by the platform
 * layer, so it is cleared before results are inspected.
 */
#include "image/publication.hpp"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "image/byte_stream.hpp"
#include "image/image_set.hpp"
#include "platform/file_faults.hpp"
#include "support/image_fixtures.hpp"

namespace korvu::image {
namespace {

using korvu::test_support::Bytes;
using korvu::test_support::ImageTempDir;
using korvu::test_support::image_bytes;
using korvu::test_support::image_read_file;
using korvu::test_support::image_write_file;
using platform::FileOp;

// Creates a temporary for final_path, writes it and finishes it, but leaves it unpublished. The
// caller owns out, so the file outlives this call and is removed if the caller gives up before
// publishing.
Result<void> write_member(TemporaryOutput& out, const fs::path& final_path, std::string_view text) {
    out = TRY(TemporaryOutput::create(final_path));
    TRY_V(out.file().write_all(image_bytes(text)));
    return out.finish();
}

// A whole publication as a capture does it: checks, temporaries, writes, flushes, renames.
Result<std::string> publish_set(const fs::path& image, bool with_sfdisk, bool with_seek) {
    // This runs before a temporary exists, so a name already taken ends the run without creating
    // anything.
    TRY_V(validate_new_image_set_paths(image, {.sfdisk = with_sfdisk, .seek = with_seek}));
    // Declared together up front so that they outlive the pointers passed to publish_image_set. An
    // early return destroys them, which removes whatever was created but not published.
    TemporaryOutput sfdisk, meta, seek, img;
    img = TRY(TemporaryOutput::create(image));
    HashingFileWriter writer(img.file());
    TRY_V(writer.write_all(image_bytes("image bytes")));
    // The writer hashed the bytes as it passed them to the file, so finishing needs no second read
    // of the image.
    auto digest = TRY(img.finish_hashed(writer.digest()));
    if (with_sfdisk) TRY_V(write_member(sfdisk, sfdisk_sidecar_path(image), "label: dos\n"));
    TRY_V(write_member(meta, metadata_sidecar_path(image), "[image]\n"));
    if (with_seek) TRY_V(write_member(seek, seek_index_path(image), "KRSEEK02"));
    // By this point each member is finished, so a write or flush error cannot leave a part of the
    // set published. The image is written first but renamed last, and an absent member is passed
    // as null.
    TRY_V(publish_image_set({with_sfdisk ? &sfdisk : nullptr, &meta, with_seek ? &seek : nullptr, &img}));
    return digest;
}

std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().ends_with(".incomplete")) out.push_back(e.path().filename().string());
    return out;
}

struct Members {
    bool sfdisk, meta, seek, image;
};

// Asks std::filesystem directly, so looking at the result does not go through the platform layer's
// fault hooks.
Members present(const fs::path& image) {
    return {fs::exists(sfdisk_sidecar_path(image)), fs::exists(metadata_sidecar_path(image)),
            fs::exists(seek_index_path(image)), fs::exists(image)};
}

// FileOp::any is left out because it covers the other kinds together. A kind missing from this
// list gets no run of its own in the fault test.
constexpr FileOp every_op[] = {FileOp::lookup, FileOp::open,  FileOp::create, FileOp::read,
                               FileOp::write,  FileOp::seek,  FileOp::size,   FileOp::flush,
                               FileOp::flush_directory, FileOp::rename_no_replace, FileOp::remove};

TEST(PublishImageSet, PublishesEveryMemberInOrder) {
    ImageTempDir dir;
    const fs::path image = dir / "disk.img.zst";
    auto digest = publish_set(image, true, true);
    ASSERT_TRUE(digest.has_value()) << digest.error().message();
    EXPECT_EQ(*digest, sha256_hex(image_bytes("image bytes")));
    EXPECT_EQ(image_read_file(image), image_bytes("image bytes"));
    EXPECT_EQ(image_read_file(sfdisk_sidecar_path(image)), image_bytes("label: dos\n"));
    EXPECT_EQ(image_read_file(metadata_sidecar_path(image)), image_bytes("[image]\n"));
    EXPECT_EQ(image_read_file(seek_index_path(image)), image_bytes("KRSEEK02"));
    EXPECT_TRUE(leftovers(dir.path()).empty());

    // A second run finds the names taken and creates nothing.
    auto again = publish_set(image, true, true);
    ASSERT_FALSE(again.has_value());
    // The image name is reported although all four names are taken: the check starts with the
    // image, while publication ends with it.
    EXPECT_EQ(again.error().message(), "output already exists; refusing to overwrite: " + image.string());

    // Only the sidecars published (a stop between the renames): the message names the first one in the way.
    fs::remove(image);
    EXPECT_EQ(publish_set(image, true, true).error().message(),
              "output already exists; refusing to overwrite: " + sfdisk_sidecar_path(image).string());
    EXPECT_TRUE(leftovers(dir.path()).empty());

    // A legacy manifest name in the way also stops a new set.
    ImageTempDir other;
    // An empty file is enough, since the name alone blocks the set.
    image_write_file(sha256_sidecar_path(other / "x.img"), "");
    EXPECT_EQ(publish_set(other / "x.img", false, false).error().kind(), ErrorKind::already_exists);
}

TEST(PublishImageSet, FaultAtEveryFileOperation) {
    for (bool with_sfdisk : {true, false}) {
        for (bool with_seek : {true, false}) {
            // Count the operations of a clean run.
            std::vector<std::pair<FileOp, std::uint64_t>> counts;
            {
                ImageTempDir dir;
                // The fault number is too high to be reached, so the run succeeds and its
                // operations are merely counted.
                platform::set_file_fault({FileOp::any, UINT64_MAX, false, 86, Error(ErrorKind::other, "unused")});
                ASSERT_TRUE(publish_set(dir / "d.img", with_sfdisk, with_seek).has_value());
                for (FileOp op : every_op) counts.emplace_back(op, platform::file_op_count(op));
                platform::clear_file_faults();
            }
            // Absent members stay as empty strings and are dropped further down, so that a
            // rename's number can be used as an index.
            const std::string order[] = {with_sfdisk ? "sfdisk" : "", "meta", with_seek ? "seek" : "", "image"};
            for (auto [op, count] : counts) {
                // Faults are numbered from 1, and each run gets a fresh directory because an
                // earlier one may have published some members.
                for (std::uint64_t nth = 1; nth <= count; ++nth) {
                    SCOPED_TRACE(::testing::Message() << platform::file_op_name(op) << " #" << nth << " sfdisk "
                                                      << with_sfdisk << " seek " << with_seek);
                    ImageTempDir dir;
                    const fs::path image = dir / "d.img";
                    platform::set_file_fault({op, nth, false, 86, Error(ErrorKind::other, "injected")});
                    auto r = publish_set(image, with_sfdisk, with_seek);
                    // publish_set has returned, so its temporaries were destroyed while the fault
                    // was still armed. That is how a failing removal gets tested too.
                    platform::clear_file_faults();
                    const Members m = present(image);
                    // Never the image without its sidecars.
                    if (m.image) {
                        EXPECT_TRUE(m.meta);
                        EXPECT_EQ(m.sfdisk, with_sfdisk);
                        EXPECT_EQ(m.seek, with_seek);
                    }
                    // Unpublished temporaries are gone unless their removal was the failing step.
                    if (op != FileOp::remove) {
                        EXPECT_TRUE(leftovers(dir.path()).empty());
                    }
                    if (r) continue;  // the fault hit a step whose failure is ignored (removal)
                    // The outer message may add context but must keep the text of the underlying
                    // error.
                    EXPECT_EQ(r.error().message().find("injected") != std::string::npos, true) << r.error().message();
                    if (op == FileOp::rename_no_replace) {
                        // The nth rename failed: exactly the members before it are published.
                        std::vector<std::string> members;
                        for (const auto& o : order)
                            if (!o.empty()) members.push_back(o);
                        // There is one rename per member. With all four, nth = 3 picks members[2],
                        // "seek"; without the partition table the list starts at "meta", so nth =
                        // 1 picks that.
                        const std::string& failed = members[nth - 1];
                        const std::string& msg = r.error().message();
                        if (failed == "sfdisk") {
                            EXPECT_TRUE(msg.starts_with("partition-table artifact publication failed; no image was "
                                                        "published and the reference file may remain: "));
                        }
                        if (failed == "meta") {
                            EXPECT_TRUE(msg.starts_with("image metadata publication failed; metadata and the "
                                                        "partition-table reference may remain without the image: "));
                        }
                        if (failed == "seek") {
                            EXPECT_EQ(msg, "seek index publication failed; its metadata remains at " +
                                               metadata_sidecar_path(image).string() +
                                               " without the image and the seek index may remain: injected");
                        }
                        if (failed == "image") {
                            // The wording leaves the image's state open because a failed rename
                            // cannot settle it in general. The injected fault takes the rename's
                            // place, so in this test the image is known to be absent.
                            EXPECT_EQ(msg, "image publication failed; its metadata remains at " +
                                               metadata_sidecar_path(image).string() +
                                               " and the image may or may not have been published: injected");
                        }
                        EXPECT_EQ(r.error().kind(), ErrorKind::other);
                        // Example with all members and nth = 3: failed is "seek", so the partition
                        // table (3 > 1) and metadata are present, while the seek index and image
                        // are not.
                        EXPECT_EQ(m.sfdisk, with_sfdisk && nth > 1);
                        EXPECT_EQ(m.meta, failed != "meta" && failed != "sfdisk");
                        EXPECT_EQ(m.seek, with_seek && failed == "image");
                        EXPECT_FALSE(m.image);
                    }
                }
            }
        }
    }
}

#if !defined(_WIN32)
// Each crash ends a forked child, which Windows does not have.
TEST(PublishImageSet, CrashAtEveryFileOperation) {
    std::uint64_t total = 0;
    {
        ImageTempDir dir;
        platform::set_file_fault({FileOp::any, UINT64_MAX, false, 86, Error(ErrorKind::other, "unused")});
        ASSERT_TRUE(publish_set(dir / "d.img", true, true).has_value());
        total = platform::file_op_count(FileOp::any);
        platform::clear_file_faults();
    }
    // Without this floor, a counter that stayed at zero would let the loop below pass without
    // running.
    ASSERT_GT(total, 10u);
    for (std::uint64_t nth = 1; nth <= total; ++nth) {
        ImageTempDir dir;
        const fs::path image = dir / "d.img";
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child must leave through _exit. Returning would run the destructor of its copy of
        // dir and delete the directory that the parent is about to inspect.
        if (child == 0) {
            // With the third field true the process exits with status 86 at the nth operation.
            // Arming it in the child leaves the parent's fault state alone. A child that gets
            // through exits with 0, which the parent reports.
            platform::set_file_fault({FileOp::any, nth, true, 86, Error(ErrorKind::other, "crash")});
            (void)publish_set(image, true, true);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 86) << "operation " << nth;
        const Members m = present(image);
        // Together the three checks say that the published names form an unbroken start of the
        // order partition table, metadata, seek index, image. Temporaries are not checked, because
        // a process ended this way runs no destructors for its locals.
        if (m.image) {
            EXPECT_TRUE(m.sfdisk && m.meta && m.seek) << "operation " << nth;
        }
        if (m.seek) {
            EXPECT_TRUE(m.sfdisk && m.meta) << "operation " << nth;
        }
        if (m.meta) {
            EXPECT_TRUE(m.sfdisk) << "operation " << nth;
        }
    }
}
#endif

TEST(TemporaryOutput, RemovedUnlessPublished) {
    ImageTempDir dir;
    fs::path temp;
    {
        auto out = TemporaryOutput::create(dir / "a.img");
        ASSERT_TRUE(out.has_value());
        temp = out->path();
        EXPECT_TRUE(fs::exists(temp));
        TemporaryOutput moved = std::move(*out);
        // Ownership has moved, so destroying both objects at the end of this scope removes the
        // file once. The emptied source must not delete it early.
        EXPECT_FALSE(out->active());
        EXPECT_TRUE(fs::exists(temp));
    }
    EXPECT_FALSE(fs::exists(temp));
    {
        auto out = TemporaryOutput::create(dir / "b.img");
        ASSERT_TRUE(out.has_value());
        // finish comes before publish, so the data is flushed before the final name appears.
        ASSERT_TRUE(out->finish().has_value());
        ASSERT_TRUE(out->publish().has_value());
        EXPECT_TRUE(out->published());
    }
    EXPECT_TRUE(fs::exists(dir / "b.img"));
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

}  // namespace
}  // namespace korvu::image
