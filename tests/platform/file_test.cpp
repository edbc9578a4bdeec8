#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/file.hpp"
#include "platform/file_faults.hpp"

namespace korvu::platform {
namespace {

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class FileLayer : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/korvu-file-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        clear_file_faults();
    }
    void TearDown() override {
        clear_file_faults();
        std::filesystem::remove_all(dir);
    }
    fs::path write(const std::string& name, std::string_view content) {
        auto p = dir / name;
        auto f = File::create_new(p);
        EXPECT_TRUE(f) << f.error().message();
        EXPECT_TRUE(f->write_all(as_bytes(content)));
        return p;
    }
    std::string read_all(const fs::path& p) {
        auto f = File::open_existing_regular(p);
        EXPECT_TRUE(f) << f.error().message();
        auto size = f->size().value();
        std::string s(size, '\0');
        EXPECT_TRUE(f->read_exact_at(0, std::span(reinterpret_cast<std::uint8_t*>(s.data()), s.size())));
        return s;
    }
    fs::path dir;
};

TEST_F(FileLayer, CreateNewIsExclusiveAndIoWorks) {
    auto p = write("a", "hello world");
    auto again = File::create_new(p);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), ErrorKind::already_exists);

    auto f = File::open_existing_regular_rw(p).value();
    EXPECT_EQ(f.size().value(), 11u);
    ASSERT_TRUE(f.write_all_at(6, as_bytes("WORLD")));
    ASSERT_TRUE(f.set_size(8));
    ASSERT_TRUE(f.flush());
    EXPECT_EQ(read_all(p), "hello WO");

    std::uint8_t buf[16];
    auto short_read = f.read_exact_at(4, std::span(buf, 16));
    ASSERT_FALSE(short_read);
    EXPECT_EQ(short_read.error().kind(), ErrorKind::unexpected_eof);
    EXPECT_EQ(f.read_at(8, std::span(buf, 16)).value(), 0u);
}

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

TEST_F(FileLayer, RenameNoReplaceLeavesBothFilesWhenTargetExists) {
    auto from = write("from", "new");
    auto to = write("to", "old");
    auto r = rename_no_replace(from, to);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::already_exists);
    EXPECT_EQ(read_all(from), "new");
    EXPECT_EQ(read_all(to), "old");

    ASSERT_TRUE(remove_file(to));
    ASSERT_TRUE(rename_no_replace(from, to));
    EXPECT_EQ(read_all(to), "new");
    EXPECT_EQ(lookup_no_follow(from).error().kind(), ErrorKind::not_found);

    auto other = write("other", "replacement");
    ASSERT_TRUE(rename_replace(other, to));
    EXPECT_EQ(read_all(to), "replacement");
}

TEST_F(FileLayer, IdentityFollowsTheFileAcrossRenameAndLinks) {
    auto p = write("a", "data");
    auto before = File::open_existing_regular(p).value().identity().value();
    EXPECT_NE(before.file_index, 0u);
    ASSERT_TRUE(hard_link(p, dir / "b"));
    EXPECT_EQ(File::open_existing_regular(dir / "b").value().identity().value(), before);
    ASSERT_TRUE(rename_no_replace(p, dir / "c"));
    EXPECT_EQ(File::open_existing_regular(dir / "c").value().identity().value(), before);
    auto other = write("d", "data");
    EXPECT_NE(File::open_existing_regular(other).value().identity().value(), before);
}

TEST_F(FileLayer, DirectoriesCreateFlushRemove) {
    ASSERT_TRUE(make_directory(dir / "x"));
    EXPECT_EQ(make_directory(dir / "x").error().kind(), ErrorKind::already_exists);
    ASSERT_TRUE(flush_directory(dir / "x"));
    ASSERT_TRUE(remove_directory(dir / "x"));
    EXPECT_EQ(flush_directory(dir / "x").error().kind(), ErrorKind::not_found);
}

TEST_F(FileLayer, FaultFailsExactlyTheNthCallOfItsOperation) {
    auto p = write("a", "0123456789");
    auto f = File::open_existing_regular(p).value();
    FileFault fault;
    fault.op = FileOp::read;
    fault.nth = 3;
    fault.error = Error::from_os(5);
    set_file_fault(fault);
    std::uint8_t b[1];
    EXPECT_TRUE(f.read_at(0, b));
    EXPECT_TRUE(f.size());  // other operations do not count toward the read fault
    EXPECT_TRUE(f.read_at(1, b));
    auto third = f.read_at(2, b);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().os_code(), 5);
    EXPECT_TRUE(f.read_at(3, b));
    EXPECT_TRUE(f.read_at(4, b));
    EXPECT_EQ(file_op_count(FileOp::read), 5u);
    EXPECT_EQ(file_op_count(FileOp::size), 1u);
    EXPECT_EQ(file_op_count(FileOp::any), 6u);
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

TEST_F(FileLayer, SkippedFlushReportsSuccess) {
    auto f = File::create_new(dir / "a").value();
    FileFault skip;
    skip.op = FileOp::flush;
    skip.skip = true;
    set_file_fault(skip);
    EXPECT_TRUE(f.flush());
    EXPECT_EQ(file_op_count(FileOp::flush), 1u);
    // Only flushes can be skipped: a skip plan for anything else is no plan.
    ::setenv("KORVU_FILE_FAULT", "write:1:skip", 1);
    clear_file_faults();
    load_file_fault_from_env();
    ::unsetenv("KORVU_FILE_FAULT");
    EXPECT_TRUE(f.write_all(as_bytes("x")));
    EXPECT_EQ(file_op_count(FileOp::write), 0u);
}

TEST_F(FileLayer, FaultPlanFromEnvironment) {
    ::setenv("KORVU_FILE_FAULT", "rename_no_replace:1:13", 1);
    load_file_fault_from_env();
    ::unsetenv("KORVU_FILE_FAULT");
    auto from = write("from", "x");
    auto r = rename_no_replace(from, dir / "to");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::permission_denied);
    EXPECT_TRUE(rename_no_replace(from, dir / "to"));

    // Several faults, separated by commas.
    ::setenv("KORVU_FILE_FAULT", "flush:1:skip,flush:2:5", 1);
    load_file_fault_from_env();
    ::unsetenv("KORVU_FILE_FAULT");
    auto f = File::open_existing_regular_rw(dir / "to").value();
    EXPECT_TRUE(f.flush());
    auto second = f.flush();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().os_code(), 5);
    EXPECT_TRUE(f.flush());
}

}  // namespace
}  // namespace korvu::platform
