// The file layer's POSIX side: links, FIFOs, and crashes in a child process.
#include <functional>
#include <map>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/file_layer_fixture.hpp"
#include "support/storage_loop_device.hpp"

namespace korvu::platform {
namespace {

TEST_F(FileLayer, LookupDoesNotFollowLinks) {
    auto target = write("target", "x");
    ASSERT_EQ(::symlink(target.c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    struct Case {
        std::string name;
        FileKind kind;
    };
    const Case cases[] = {
        {"target", FileKind::regular}, {"link", FileKind::link}, {"sub", FileKind::directory},
        {"fifo", FileKind::other}};
    for (const auto& c : cases) EXPECT_EQ(lookup_no_follow(dir / c.name).value(), c.kind) << c.name;
    auto missing = lookup_no_follow(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);

    auto entries = list_directory(dir).value();
    ASSERT_EQ(entries.size(), 4u);
    for (const auto& e : entries) {
        if (e.name == "link") {
            EXPECT_TRUE(e.is_link);
            EXPECT_EQ(e.kind, FileKind::link);
        } else {
            EXPECT_FALSE(e.is_link) << e.name;
        }
    }
}

TEST_F(FileLayer, StatusGivesKindSizeAndLastWriteTime) {
    auto target = write("target", "12345");
    ASSERT_EQ(::symlink(target.c_str(), (dir / "link").c_str()), 0);
    struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 250'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
    auto status = status_no_follow(target);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->kind, FileKind::regular);
    EXPECT_EQ(status->size, 5u);
    EXPECT_EQ(status->last_write_unix_ns, 1'700'000'000'250'000'000);
    EXPECT_EQ(status_no_follow(dir / "link")->kind, FileKind::link);
    EXPECT_EQ(status_no_follow(dir / "missing").error().kind(), ErrorKind::not_found);
}

TEST_F(FileLayer, OpenRefusesLinksDirectoriesAndFifosAtOnce) {
    auto target = write("target", "x");
    ASSERT_EQ(::symlink(target.c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    for (const char* name : {"link", "sub", "fifo"}) {
        // A FIFO without a writer would block a plain open forever; this returns at once.
        auto f = File::open_existing_regular(dir / name);
        ASSERT_FALSE(f) << name;
        EXPECT_EQ(f.error().kind(), ErrorKind::invalid_input) << name;
        EXPECT_EQ(f.error().message(), "not a regular file: " + (dir / name).string());
    }
    EXPECT_TRUE(File::open_existing_regular(target));
}

TEST_F(FileLayer, FaultCanEndTheProcessAtTheChosenCall) {
    auto p = dir / "crash";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        FileFault fault;
        fault.op = FileOp::any;
        fault.nth = 2;
        fault.exit_process = true;
        set_file_fault(fault);
        auto f = File::create_new(p);            // call 1
        if (f) (void)f->write_all(as_bytes("x"));  // call 2: the process ends here
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 86);
    // The creation was never flushed to the directory, so the crash takes the name away.
    EXPECT_FALSE(std::filesystem::exists(p));
}

// A crash keeps only what was flushed: each case prepares durable state, makes changes, flushes some of them
// (`skip_dir_flushes` keeps a rename's own directory flush from happening), then crashes at the next operation.
TEST_F(FileLayer, CrashDropsWhatWasNotFlushed) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> durable;  // before the crash layer is armed
        std::function<void(const fs::path&)> changes;
        bool skip_dir_flushes;
        std::map<std::string, std::string> after;  // every name in the directory and its contents
    };
    auto put = [](const fs::path& p, std::string_view text) {
        auto f = File::create_new(p).value();
        ASSERT_TRUE(f.write_all(as_bytes(text)));
        ASSERT_TRUE(f.flush());
    };
    const Case cases[] = {
        {"created and written, nothing flushed", nullptr,
         [](const fs::path& d) { (void)File::create_new(d / "a").value().write_all(as_bytes("new")); }, false, {}},
        {"contents flushed, name not", nullptr,
         [&](const fs::path& d) { put(d / "a", "new"); }, false, {}},
        {"name flushed, contents not",
         nullptr,
         [](const fs::path& d) {
             auto f = File::create_new(d / "a").value();
             (void)flush_directory(d);
             (void)f.write_all(as_bytes("lost"));
         },
         false, {{"a", ""}}},
        {"everything flushed", nullptr,
         [&](const fs::path& d) {
             put(d / "a", "kept");
             (void)flush_directory(d);
         },
         false, {{"a", "kept"}}},
        {"overwrite and cut after a flush",
         [&](const fs::path& d) { put(d / "a", "0123456789"); },
         [](const fs::path& d) {
             auto f = File::open_existing_regular_rw(d / "a").value();
             (void)f.write_all_at(2, as_bytes("xx"));
             (void)f.set_size(5);
             (void)f.write_all_at(8, as_bytes("yyyy"));
         },
         false, {{"a", "0123456789"}}},
        {"written at the position, part flushed",
         [&](const fs::path& d) { put(d / "a", "abc"); },
         [](const fs::path& d) {
             auto f = File::open_existing_regular_rw(d / "a").value();
             (void)f.seek(3);
             (void)f.write_all(as_bytes("def"));
             (void)f.flush();
             (void)f.write_all(as_bytes("ghi"));
         },
         false, {{"a", "abcdef"}}},
        {"rename flushed", [&](const fs::path& d) { put(d / "t", "img"); },
         [](const fs::path& d) { (void)rename_no_replace(d / "t", d / "a"); }, false, {{"a", "img"}}},
        {"rename not flushed", [&](const fs::path& d) { put(d / "t", "img"); },
         [](const fs::path& d) { (void)rename_no_replace(d / "t", d / "a"); }, true, {{"t", "img"}}},
        {"replacing rename not flushed",
         [&](const fs::path& d) {
             put(d / "a", "old");
             put(d / "t", "new");
         },
         [](const fs::path& d) { (void)rename_replace(d / "t", d / "a"); }, true, {{"a", "old"}, {"t", "new"}}},
        {"removal not flushed", [&](const fs::path& d) { put(d / "a", "gone?"); },
         [](const fs::path& d) { (void)remove_file(d / "a"); }, false, {{"a", "gone?"}}},
        {"removal of a file with unflushed writes", [&](const fs::path& d) { put(d / "a", "old"); },
         [](const fs::path& d) {
             (void)File::open_existing_regular_rw(d / "a").value().write_all_at(0, as_bytes("NEW"));
             (void)remove_file(d / "a");
         },
         false, {{"a", "old"}}},
        {"removal flushed", [&](const fs::path& d) { put(d / "a", "gone"); },
         [](const fs::path& d) {
             (void)remove_file(d / "a");
             (void)flush_directory(d);
         },
         false, {}},
        {"link not flushed", [&](const fs::path& d) { put(d / "a", "x"); },
         [](const fs::path& d) { (void)hard_link(d / "a", d / "b"); }, false, {{"a", "x"}}},
        {"directory not flushed, its contents were",
         nullptr,
         [&](const fs::path& d) {
             (void)make_directory(d / "sub");
             put(d / "sub" / "a", "x");
             (void)flush_directory(d / "sub");
         },
         false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path d = dir / "case";
        fs::remove_all(d);
        fs::create_directory(d);
        if (c.durable) c.durable(d);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            FileFault crash;
            crash.op = FileOp::list_directory;
            crash.exit_process = true;
            set_file_fault(crash);
            if (c.skip_dir_flushes) {
                FileFault skip;
                skip.op = FileOp::flush_directory;
                skip.skip = true;
                for (skip.nth = 1; skip.nth <= 4; ++skip.nth) add_file_fault(skip);
            }
            c.changes(d);
            (void)list_directory(d);  // the crash
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 86);
        std::map<std::string, std::string> after;
        for (const auto& e : fs::directory_iterator(d))
            after[e.path().filename().string()] = e.is_regular_file() ? read_all(e.path()) : "<dir>";
        EXPECT_EQ(after, c.after);
    }
}

// The sync beside the writes is of the open file itself, wherever its name went, and each request that
// finds it idle is one sync; with nothing open there is nothing to sync.
TEST_F(FileLayer, DataSyncBehindSyncsTheOpenFileItself) {
    struct Case {
        const char* name;
        std::function<void(File&, const fs::path&)> before;  // after the write, before the syncer is made
        bool open;
    };
    const Case cases[] = {
        {"named", nullptr, true},
        {"renamed", [](File&, const fs::path& p) { fs::rename(p, p.string() + ".moved"); }, true},
        {"unlinked", [](File&, const fs::path& p) { fs::remove(p); }, true},
        {"closed", [](File& f, const fs::path&) { f.close(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir / c.name;
        auto file = File::create_new(p).value();
        ASSERT_TRUE(file.write_all(as_bytes("written before the sync")));
        if (c.before) c.before(file, p);
        DataSyncBehind sync(file);
        EXPECT_EQ(sync.settle(), 0u);
        for (std::uint64_t round = 1; round <= 3; ++round) {
            sync.request();
            EXPECT_EQ(sync.settle(), c.open ? round : 0u);
        }
        if (c.open) {
            // The file's own handle is untouched: it still writes and flushes.
            EXPECT_TRUE(file.write_all(as_bytes(" and after")));
            EXPECT_TRUE(file.flush());
        }
    }
    EXPECT_EQ(read_all(dir / "named"), "written before the sync and after");
    EXPECT_EQ(read_all(dir / "renamed.moved"), "written before the sync and after");
}

// Requests that meet a running sync are dropped, and the syncer goes with its owner, a sync in progress too.
TEST_F(FileLayer, DataSyncBehindEndsWithItsOwnerMidSync) {
    auto file = File::create_new(dir / "busy").value();
    const std::string block(1 << 20, 'x');
    std::uint64_t done = 0;
    {
        DataSyncBehind sync(file);
        for (int i = 0; i < 8; ++i) {
            ASSERT_TRUE(file.write_all(as_bytes(block)));
            for (int j = 0; j < 4; ++j) sync.request();
        }
        done = sync.settle();
        EXPECT_GE(done, 1u);
        EXPECT_LE(done, 32u);  // at most one per request
        sync.request();  // left running for the destructor
    }
    EXPECT_TRUE(file.flush());
}

// A failed writeback that a sync beside the writes met first is still reported by the file's own flush.
TEST_F(FileLayer, DataSyncBehindLeavesAFailedWritebackToTheFilesFlush) {
    test_support::FullLoopDevice loop(dir / "small");
    if (loop.device().empty()) GTEST_SKIP() << "needs root, a tmpfs mount and a free loop device";
    for (bool behind : {false, true}) {
        SCOPED_TRACE(behind ? "synced beside the writes first" : "the flush alone");
        const int fd = ::open(loop.device().c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        File device = File::adopt(fd);
        // Past the first MiB, which the device's backing cannot hold: the writes fail on their way to it.
        ASSERT_TRUE(device.seek(behind ? 2 << 20 : 5 << 20));
        const std::string block(512 << 10, 'k');
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(device.write_all(as_bytes(block)));
        if (behind) {
            DataSyncBehind sync(device);
            sync.request();
            EXPECT_EQ(sync.settle(), 1u);
        }
        EXPECT_FALSE(device.flush());
    }
}

}  // namespace
}  // namespace korvu::platform
