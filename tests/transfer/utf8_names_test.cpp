#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/utf.hpp"
#include "platform/file.hpp"
#include "transfer/image_job.hpp"
#include "transfer/job_store.hpp"
#include "transfer/transfer_state.hpp"
#include "transfer/transfer_test_support.hpp"

namespace korvu::transfer {
namespace {

using namespace test_support;

// The state directory may hold names outside ASCII (a user's copy, a file another program left). The
// listing gives them as UTF-8; each must be joined back onto its directory as that text, since a conversion
// through the C locale names some other file where paths are UTF-16.
class Utf8Names : public StateRootTest {
protected:
    void make_file(const fs::path& dir, std::string_view utf8_name) {
        auto f = platform::File::create_new(dir / path_from_utf8(utf8_name));
        ASSERT_TRUE(f) << f.error().message();
        ASSERT_TRUE(f->write_all(std::span(reinterpret_cast<const std::uint8_t*>("x"), 1)));
    }
    fs::path make_directory(const fs::path& dir, std::string_view utf8_name) {
        const fs::path made = dir / path_from_utf8(utf8_name);
        auto r = platform::make_directory(made);
        EXPECT_TRUE(r) << r.error().message();
        return made;
    }
};

TEST_F(Utf8Names, RemovingATransferReachesEveryName) {
    struct Case {
        const char* name;
        bool directory;  // a directory, with one such name inside
    };
    const Case cases[] = {
        {"café.tmp", false},
        {"日本語.part", false},
        {"emoji-\xF0\x9F\x98\x80.bin", false},  // outside the Basic Multilingual Plane: a surrogate pair
        {"Ünïcödé", true},
    };
    ASSERT_TRUE(write_transfer_journal(root, disk_journal()));
    for (const Case& c : cases) {
        if (c.directory) make_file(make_directory(dir(), c.name), "straße.bin");
        else make_file(dir(), c.name);
    }
    auto removed = remove_completed_transfer_state(root, kId);
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(platform::lookup_no_follow(dir()).error().kind(), ErrorKind::not_found);
}

TEST_F(Utf8Names, ScanFindsTheJournalOfAnEntryNamedOutsideAscii) {
    const std::string name = "café-ü";
    make_file(make_directory(root, name), "resume.json");
    auto store = SshJobStore::open(tmp.path());
    ASSERT_TRUE(store) << store.error().message();
    auto scan = scan_pending_ssh_jobs(*store);
    ASSERT_TRUE(scan) << scan.error().message();
    ASSERT_EQ(scan->size(), 1u);
    EXPECT_EQ((*scan)[0].id, name);
    EXPECT_EQ((*scan)[0].error, "transfer directory name is invalid");
    EXPECT_TRUE((*scan)[0].updated_unix_seconds);  // its resume.json was found under the entry's own name
}

// The output path of an image job is UTF-8 text: the image is written under the name the user gave.
TEST_F(Utf8Names, ImageJobDestinationKeepsANameOutsideAscii) {
    const std::string name = "café-日本.img.zst";
    const std::string given = path_to_utf8(tmp.path()) + static_cast<char>(fs::path::preferred_separator) + name;
    auto destination = build_ssh_job_destination(given);
    ASSERT_TRUE(destination) << destination.error().message();
    EXPECT_EQ(path_to_utf8(destination->filename()), name);
}

}  // namespace
}  // namespace korvu::transfer
