/*
 * Checks how transfer identifiers are made and judged, how the state root and each transfer's
 * directory are created, which paths are refused, and how locking and cleanup behave. StateTree
 * tests start from a bare temporary directory and build the tree themselves, while
 * TransferDirectories tests start with the state root in place and add the directory for one
 * identifier. Many cases plant an obstacle on disk, such as a symlink or a plain file, then
 * compare both the error kind and the exact message, so rewording an error breaks tests here.
 * Several also look at the disk after a refusal, to show that nothing was created or deleted.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "transfer/transfer_journal.hpp"
#include "transfer/transfer_state.hpp"
#include "transfer/transfer_test_support.hpp"

namespace korvu::transfer {
namespace {

using namespace test_support;

TEST(TransferId, Rule) {
    // The accepted rows have exactly 32 hex digits, in either case. The 31 and 33 character rows
    // sit on both sides of that length, and the "g" and space rows have the right length but one
    // character that is not hex.
    const std::pair<std::string, bool> rows[] = {
        {std::string(kId), true},
        {"0123456789ABCDEFabcdef0123456789", true},
        {std::string(31, 'a'), false},
        {std::string(33, 'a'), false},
        {std::string(31, 'a') + "g", false},
        {std::string(31, 'a') + " ", false},
        {"", false},
    };
    for (const auto& [id, ok] : rows) {
        EXPECT_EQ(is_transfer_id(id), ok) << id;
        // Both functions must agree on every row. Here a bad identifier is invalid_input, while
        // ensure_transfer_directory reports the same text as invalid_data.
        auto r = validate_transfer_id(id);
        EXPECT_EQ(r.has_value(), ok) << id;
        if (!r) {
            EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
            EXPECT_EQ(r.error().message(), "invalid transfer identifier");
        }
    }
}

Result<void> counting_random(std::span<std::uint8_t> out) {
    // Gives a known byte for each position: 0x05, 0x16, 0x27 and so on. The sixteenth is 0x05 + 15
    // * 0x11 = 0x104, which the cast cuts to 0x04.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0x05 + i * 0x11);
    return {};
}
Result<void> broken_random(std::span<std::uint8_t>) { return fail(ErrorKind::other, "no entropy"); }

TEST(TransferId, Generation) {
    auto id = generate_transfer_id();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 32u);
    EXPECT_TRUE(is_transfer_id(*id));
    // Generated identifiers are lowercase, which is narrower than what is_transfer_id accepts.
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*id, *generate_transfer_id());
    // Sixteen bytes become 32 digits in the order they were filled. The leading "05" and closing
    // "04" show that small bytes keep their zero.
    EXPECT_EQ(*generate_transfer_id(counting_random), "05162738495a6b7c8d9eafc0d1e2f304");
    // The kind from the random source is passed on, but its "no entropy" text is replaced by the
    // generator's own message.
    auto broken = generate_transfer_id(broken_random);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), ErrorKind::other);
    EXPECT_EQ(broken.error().message(), "could not generate transfer identifier");
}

// Faults are cleared before and after each test because one test arms a fault and leaves it set.
// base() only names a path, so a test must create it before asking for a state root there.
class StateTree : public ::testing::Test {
protected:
    void SetUp() override { platform::clear_file_faults(); }
    void TearDown() override { platform::clear_file_faults(); }
    test_support::TempDir tmp{"korvu-tree"};
    fs::path base() const { return tmp.path() / "bin"; }
};

TEST_F(StateTree, RootIsCreatedOnceAndThenFound) {
    fs::create_directory(base());
    auto root = transfer_state_root(base());
    ASSERT_TRUE(root) << root.error().message();
    EXPECT_EQ(*root, base() / "work" / "transfers");
    EXPECT_TRUE(fs::is_directory(*root));
    // The position is the largest unsigned value, far beyond what the second call can reach, so no
    // operation fails. Arming it serves the operation count read after the call.
    platform::set_file_fault({.op = platform::FileOp::any, .nth = ~0ull});
    auto again = transfer_state_root(base());
    // Zero shows that the second call finds the existing directories by looking, not by trying to
    // create them and accepting an "already exists" result.
    EXPECT_EQ(platform::file_op_count(platform::FileOp::create_directory), 0u);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *root);
}

TEST_F(StateTree, RootRefusals) {
    struct Row {
        std::string name;
        std::function<void(const fs::path&)> prepare;
        std::string_view message;
    };
    // Each row puts its obstacle below the base directory, at "work" or at "transfers", and
    // expects the same message. A base that is itself a link gets a different one, checked further
    // down.
    const std::vector<Row> rows = {
        {"work is a link to a real directory",
         [&](const fs::path& b) { fs::create_directory(tmp.path() / "real"); fs::create_directory_symlink(tmp.path() / "real", b / "work"); },
         "transfer state path traverses a symlink or non-directory"},
        {"transfers is a plain file",
         [](const fs::path& b) { fs::create_directory(b / "work"); write_file(b / "work" / "transfers", ""); },
         "transfer state path traverses a symlink or non-directory"},
        {"work is a plain file", [](const fs::path& b) { write_file(b / "work", ""); },
         "transfer state path traverses a symlink or non-directory"},
    };
    for (const Row& row : rows) {
        // This deletes the temporary directory itself along with the previous row's obstacle, so
        // create_directories has to rebuild both it and the base.
        fs::remove_all(tmp.path());
        fs::create_directories(base());
        row.prepare(base());
        auto root = transfer_state_root(base());
        ASSERT_FALSE(root) << row.name;
        EXPECT_EQ(root.error().kind(), ErrorKind::invalid_data) << row.name;
        EXPECT_EQ(root.error().message(), row.message) << row.name;
    }
    auto relative = transfer_state_root("bin");
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error().message(), "transfer state root must be an absolute executable-parent path");
    // The relative path is refused before anything is created under the current directory.
    EXPECT_FALSE(fs::exists("bin/work"));

    fs::remove_all(tmp.path());
    fs::create_directories(tmp.path() / "real");
    fs::create_directory_symlink(tmp.path() / "real", base());
    auto linked_base = transfer_state_root(base());
    ASSERT_FALSE(linked_base);
    EXPECT_EQ(linked_base.error().message(), "transfer state path contains a symlink");
    // An empty target shows that no "work" directory was made through the link.
    EXPECT_TRUE(fs::is_empty(tmp.path() / "real"));
}

TEST_F(StateTree, CreateRealDirectory) {
    const fs::path d = tmp.path() / "d";
    // True means the call created the directory, and false means a real directory was already
    // there.
    EXPECT_EQ(create_real_directory(d), Result<bool>(true));
    EXPECT_EQ(create_real_directory(d), Result<bool>(false));
    write_file(tmp.path() / "f", "");
    auto file = create_real_directory(tmp.path() / "f");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message(), "transfer path is not a real directory");
    // The link leads to a real directory, so the refusal shows that the link itself is judged, not
    // its target.
    fs::create_directory_symlink(d, tmp.path() / "l");
    auto link = create_real_directory(tmp.path() / "l");
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().message(), "transfer path is not a real directory");
    // Only the last component is created. With "x" absent the call fails with not_found instead of
    // building the chain.
    auto no_parent = create_real_directory(tmp.path() / "x" / "y");
    ASSERT_FALSE(no_parent);
    EXPECT_EQ(no_parent.error().kind(), ErrorKind::not_found);
}

TEST_F(StateTree, JobPathComponents) {
    const fs::path t = tmp.path();
    fs::create_directories(t / "a" / "b");
    write_file(t / "a" / "file", "");
    fs::create_directory_symlink(t / "a", t / "link");
    // An empty kind means the path must be accepted, and an empty message means the text is not
    // compared. A missing last component is accepted, but a missing one in the middle is
    // not_found. A link is refused both in the middle and at the end.
    struct Row {
        fs::path path;
        std::optional<ErrorKind> kind;
        std::string_view message;
    } rows[] = {
        {t / "a" / "b", std::nullopt, ""},
        {t / "a" / "file", std::nullopt, ""},
        {t / "a" / "missing", std::nullopt, ""},
        {t / "a" / "missing" / "x", ErrorKind::not_found, ""},
        {t / "a" / "file" / "x", ErrorKind::invalid_input, "SSH job path contains a non-directory component"},
        {t / "link" / "b", ErrorKind::permission_denied, "SSH job path contains a symlink"},
        {t / "link", ErrorKind::permission_denied, "SSH job path contains a symlink"},
    };
    for (const Row& row : rows) {
        auto r = check_job_path_components(row.path);
        if (!row.kind) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(r) << row.path << ": " << r.error().message();
            continue;
        }
        ASSERT_FALSE(r) << row.path;
        EXPECT_EQ(r.error().kind(), *row.kind) << row.path;
        if (!row.message.empty()) {
            EXPECT_EQ(r.error().message(), row.message) << row.path;
        }
    }
    auto linked = reject_symlinked_transfer_path(t / "link" / "b");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message(), "transfer state path contains a symlink");
    EXPECT_TRUE(reject_symlinked_transfer_path(t / "a" / "file"));
    // Unlike check_job_path_components, this check needs the last component to exist.
    EXPECT_EQ(reject_symlinked_transfer_path(t / "a" / "missing").error().kind(), ErrorKind::not_found);
}

// Adds nothing to the base fixture but gives these tests their own suite name. The root exists at
// the start, the directory for kId does not.
class TransferDirectories : public StateRootTest {};

TEST_F(TransferDirectories, EnsureDirectory) {
    auto made = ensure_transfer_directory(root, kId);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(*made, dir());
    EXPECT_TRUE(fs::is_directory(dir()));
    // A second call succeeds and returns the same path, so callers may repeat it.
    EXPECT_EQ(ensure_transfer_directory(root, kId), Result<fs::path>(dir()));
    auto bad = ensure_transfer_directory(root, "abc");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ErrorKind::invalid_data);
    EXPECT_EQ(bad.error().message(), "invalid transfer identifier");
    // This is a well-formed identifier, so the refusal comes from the plain file in its place.
    const std::string other = "ffffffffffffffffffffffffffffffff";
    write_file(root / other, "");
    auto file = ensure_transfer_directory(root, other);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message(), "transfer path is not a real directory");
}

TEST_F(TransferDirectories, LocalFileNames) {
    fs::create_directory(dir());
    // 128 characters is the longest accepted name and 129 the first refused. Letters, digits, dot,
    // dash and underscore pass; a space, either slash or a control byte does not.
    const std::pair<std::string, bool> rows[] = {
        {"image.seek.partial", true},
        {std::string(128, 'n'), true},
        {"A-z_0.9", true},
        {std::string(129, 'n'), false},
        {"", false},
        {"image seek", false},
        {"a\\b", false},
        {"a/b", false},
        {"..x\x01", false},
    };
    for (const auto& [name, ok] : rows) {
        auto p = transfer_local_file_path(root, kId, name);
        if (ok) {
            ASSERT_TRUE(p) << name << ": " << p.error().message();
            // The directory is empty here, so a path is returned without the file having to exist.
            EXPECT_EQ(*p, dir() / name);
        } else {
            ASSERT_FALSE(p) << name;
            EXPECT_EQ(p.error().kind(), ErrorKind::invalid_data);
            EXPECT_EQ(p.error().message(), "invalid transfer-local filename");
        }
    }
    auto bad_id = transfer_local_file_path(root, "xyz", "image.seek.partial");
    ASSERT_FALSE(bad_id);
    // A bad identifier is reported with the filename message, not the identifier one.
    EXPECT_EQ(bad_id.error().message(), "invalid transfer-local filename");
    auto missing = transfer_local_file_path(root, "ffffffffffffffffffffffffffffffff", "image.seek.partial");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);
    // Asking for a file path does not create the transfer's directory.
    EXPECT_FALSE(fs::exists(root / "ffffffffffffffffffffffffffffffff"));
}

TEST_F(TransferDirectories, RemoveCompletedState) {
    fs::create_directory(dir());
    write_file(dir() / "job.json", "{}");
    // Without a journal the removal is refused and the files stay, even though the directory
    // exists.
    auto no_journal = remove_completed_transfer_state(root, kId);
    ASSERT_FALSE(no_journal);
    EXPECT_EQ(no_journal.error().kind(), ErrorKind::not_found);
    EXPECT_TRUE(fs::exists(dir() / "job.json"));

    fs::remove_all(dir());
    // The directory was just removed, so writing the journal has to bring it back before job.json
    // and the link can be placed in it. The journal's phase is still copying, and the removal
    // succeeds all the same.
    ASSERT_TRUE(write_transfer_journal(root, disk_journal()));
    write_file(dir() / "job.json", "{}");
    fs::create_directory(tmp.path() / "outside");
    write_file(tmp.path() / "outside" / "keep", "x");
    fs::create_directory_symlink(tmp.path() / "outside", dir() / "link");
    ASSERT_TRUE(remove_completed_transfer_state(root, kId));
    EXPECT_FALSE(fs::exists(dir()));
    EXPECT_TRUE(fs::exists(tmp.path() / "outside" / "keep"));  // a link is removed, never followed
}

TEST_F(TransferDirectories, LockRefusesASecondHolder) {
    fs::create_directory(dir());
    auto first = lock_transfer(root, kId);
    ASSERT_TRUE(first) << first.error().message();
    // The first lock is still held by this same process, so ownership belongs to the lock object
    // and not to the process.
    auto second = lock_transfer(root, kId);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), ErrorKind::resource_busy);
    EXPECT_EQ(second.error().message(), "transfer is in use by another run");

    // Another process is refused too, and gets the lock once the holder lets go.
    auto child_locks = [&] {
        const pid_t child = ::fork();
        if (child == 0) {
            // The exit code carries the outcome to the parent: 0 for locked, 1 for the in-use
            // message, 2 for another error. _exit skips destructors and test teardown, so the
            // child does not delete the temporary directory the parent still uses.
            auto l = lock_transfer(root, kId);
            ::_exit(l ? 0 : (l.error().message() == kTransferInUseMessage ? 1 : 2));
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WEXITSTATUS(status);
    };
    EXPECT_EQ(child_locks(), 1);
    first->release();
    EXPECT_EQ(child_locks(), 0);
    // The child's lock ended with the child, so the parent can take it again.
    EXPECT_TRUE(lock_transfer(root, kId));
    // The lock adds nothing to the tree.
    EXPECT_TRUE(fs::is_empty(dir()));
    // The root holds just the transfer's directory, so no lock file was left beside it either.
    EXPECT_EQ(entry_names(root), std::vector<std::string>{std::string(kId)});
}

TEST_F(TransferDirectories, LockNeedsARealDirectory) {
    auto missing = lock_transfer(root, kId);
    ASSERT_FALSE(missing);
    // Locking does not create the directory it is asked to lock.
    EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);
    fs::create_directory(tmp.path() / "elsewhere");
    fs::create_directory_symlink(tmp.path() / "elsewhere", dir());
    auto linked = lock_transfer(root, kId);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message(), "transfer state path contains a symlink");
    EXPECT_EQ(lock_transfer(root, "nothex").error().message(), "invalid transfer identifier");
}

}  // namespace
}  // namespace korvu::transfer
