/*
 * Exercises the platform file layer inside the fixture's directory: exclusive creation, positioned
 * I/O, locks, renames, removal, identity and injected faults. A typical test makes its files
 * through the fixture's write, acts through File handles or the free functions, then looks at the
 * outcome again by path, so the two views are checked against each other. Failures come back as
 * values and are told apart by error kind or OS code. Fault plans and operation counts live
 * outside the handles, so a plan also affects handles that were opened before it was set.
 */
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_layer_fixture.hpp"

namespace korvu::platform {
namespace {

TEST_F(FileLayer, CreateNewIsExclusiveAndIoWorks) {
    auto p = write("a", "hello world");
    auto again = File::create_new(p);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), ErrorKind::already_exists);

    auto f = File::open_existing_regular_rw(p).value();
    EXPECT_EQ(f.size().value(), 11u);
    // Offset 6 is the start of "world", so the text becomes "hello WORLD"; cutting it to 8 bytes
    // then leaves "hello WO".
    ASSERT_TRUE(f.write_all_at(6, as_bytes("WORLD")));
    ASSERT_TRUE(f.set_size(8));
    ASSERT_TRUE(f.flush());
    EXPECT_EQ(read_all(p), "hello WO");

    std::uint8_t buf[16];
    // Only 4 of the 16 bytes asked for lie between offset 4 and the end at 8. An exact read treats
    // that as an error, whereas a plain read_at at the end of the file succeeds with a count of 0.
    auto short_read = f.read_exact_at(4, std::span(buf, 16));
    ASSERT_FALSE(short_read);
    EXPECT_EQ(short_read.error().kind(), ErrorKind::unexpected_eof);
    EXPECT_EQ(f.read_at(8, std::span(buf, 16)).value(), 0u);
}

TEST_F(FileLayer, ExclusiveLockIsHeldUntilTheHandleCloses) {
    // Two handles on the same directory in one process must still exclude each other, so the lock
    // belongs to the handle and not to the process.
    auto first = File::open_directory(dir).value();
    auto second = File::open_directory(dir).value();
    EXPECT_EQ(first.try_lock_exclusive(), Result<bool>(true));
    // A lock held elsewhere is a successful result holding false, not an error; comparing whole
    // results keeps the two apart.
    EXPECT_EQ(second.try_lock_exclusive(), Result<bool>(false));
    first.close();
    EXPECT_EQ(second.try_lock_exclusive(), Result<bool>(true));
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
    // Checks that the old name is gone, which a copy to the new name would not achieve.
    EXPECT_EQ(lookup_no_follow(from).error().kind(), ErrorKind::not_found);

    auto other = write("other", "replacement");
    ASSERT_TRUE(rename_replace(other, to));
    EXPECT_EQ(read_all(to), "replacement");
}

// A journal is polled by readers while its writer replaces it: no replace may be refused because a reader
// has the target open at that moment, and every reader sees one whole version, never a missing name.
TEST_F(FileLayer, ReplaceSucceedsWhileReadersKeepOpeningTheTarget) {
    constexpr int kVersions = 40;
    auto target = write("journal", "v0");
    // Set by the reader once its open has succeeded and cleared before that handle closes. It lets
    // the writer aim each replace at a moment when the target is in use.
    std::atomic<bool> holding{false};
    // Only the reader touches this vector while it runs, so it needs no lock; the test looks at it
    // after the join.
    std::vector<std::string> bad_reads;
    // Declared after the flag and the vector it captures, so it is destroyed first. If an
    // assertion leaves the test early, the jthread destructor requests a stop and joins while both
    // still exist.
    std::jthread reader([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            std::string text;
            if (auto f = File::open_existing_regular(target); !f) {
                text = f.error().message();
            } else {
                holding = true;
                std::uint8_t buf[16];
                auto n = f->read_at(0, buf);
                text = n ? std::string(buf, buf + *n) : n.error().message();
                holding = false;
            }
            // Failed opens and failed reads put their message in text, so they land here together
            // with empty or cut-off contents. A good version is "v" and at least one digit, such
            // as "v0" or "v40".
            if (text.size() < 2 || text[0] != 'v') bad_reads.push_back(text);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a poller's pace
        }
    });
    for (int i = 1; i <= kVersions; ++i) {
        auto next = write("journal.tmp", "v" + std::to_string(i));
        // The replace starts while the reader has the target open.
        while (!holding.load()) std::this_thread::yield();
        auto r = rename_replace(next, target);
        ASSERT_TRUE(r) << "version " << i << ": " << r.error().message();
    }
    reader.request_stop();
    // The join must come before bad_reads is examined, since the reader may still be adding to it
    // until then.
    reader.join();
    EXPECT_EQ(bad_reads, std::vector<std::string>{});
    EXPECT_EQ(read_all(target), "v" + std::to_string(kVersions));
}

// Removing a file that another handle still holds frees its name at once, as unlink does: the name can be
// created again, the old handle keeps reading the old bytes, and nothing of it is left once that closes.
TEST_F(FileLayer, RemoveFreesTheNameWhileAnotherHandleIsOpen) {
    auto p = write("a", "old");
    auto held = File::open_existing_regular(p).value();
    ASSERT_TRUE(remove_file(p));
    EXPECT_EQ(lookup_no_follow(p).error().kind(), ErrorKind::not_found);
    EXPECT_EQ(read_all(write("a", "new")), "new");
    std::uint8_t old[3];
    // The name now belongs to a second file holding "new", so reading "old" shows that the handle
    // follows the file it opened and not the name.
    ASSERT_TRUE(held.read_exact_at(0, old));
    EXPECT_EQ(std::string(old, old + 3), "old");
    held.close();
    // The listing is taken after the close because the removed file may leave something behind
    // until its last handle is gone. Only the newly created "a" may remain.
    EXPECT_EQ(temp.entries(), std::vector<std::string>{"a"});

    EXPECT_EQ(remove_file(dir / "missing").error().kind(), ErrorKind::not_found);
    ASSERT_TRUE(make_directory(dir / "sub"));
    EXPECT_FALSE(remove_file(dir / "sub"));
    // The refused removal must also leave the directory in place.
    EXPECT_EQ(lookup_no_follow(dir / "sub").value(), FileKind::directory);
}

TEST_F(FileLayer, IdentityFollowsTheFileAcrossRenameAndLinks) {
    auto p = write("a", "data");
    // The temporary handle closes at the end of this statement, so the identity has to stay
    // meaningful without an open handle.
    auto before = File::open_existing_regular(p).value().identity().value();
    EXPECT_NE(before.file_index, 0u);
    ASSERT_TRUE(hard_link(p, dir / "b"));
    EXPECT_EQ(File::open_existing_regular(dir / "b").value().identity().value(), before);
    ASSERT_TRUE(rename_no_replace(p, dir / "c"));
    EXPECT_EQ(File::open_existing_regular(dir / "c").value().identity().value(), before);
    // Same bytes but a separate file, so identity cannot come from the contents. The first file
    // still exists as "b" and "c", which keeps its index from being reused here.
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
    // Counting starts with the plan: reads 1 and 2 succeed, read 3 fails, and reads 4 and 5
    // succeed again, so the fault fires once.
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
    // The failed read is counted too, giving 5 reads; with the one size call the total is 6. The
    // write and open done before the plan was set are not in it.
    EXPECT_EQ(file_op_count(FileOp::read), 5u);
    EXPECT_EQ(file_op_count(FileOp::size), 1u);
    EXPECT_EQ(file_op_count(FileOp::any), 6u);
}

TEST_F(FileLayer, SkippedFlushReportsSuccess) {
    auto f = File::create_new(dir / "a").value();
    FileFault skip;
    skip.op = FileOp::flush;
    skip.skip = true;
    set_file_fault(skip);
    EXPECT_TRUE(f.flush());
    // A skipped flush still counts as a call, which lets a test prove that the flush was asked
    // for.
    EXPECT_EQ(file_op_count(FileOp::flush), 1u);
    // Only flushes can be skipped: a skip plan for anything else is no plan.
    set_fault_env("write:1:skip");
    // Drops the flush plan from above, so that what follows depends on the environment entry
    // alone.
    clear_file_faults();
    load_file_fault_from_env();
    clear_fault_env();
    EXPECT_TRUE(f.write_all(as_bytes("x")));
    // The write did happen, so a count of zero means that no plan was active to count it.
    EXPECT_EQ(file_op_count(FileOp::write), 0u);
}

TEST_F(FileLayer, FaultPlanFromEnvironment) {
    // An entry reads operation:call number:outcome, where the outcome is an OS error code or the
    // word skip. This one fails the first rename_no_replace with code 13.
    set_fault_env("rename_no_replace:1:13");
    load_file_fault_from_env();
    // The plan has been taken over by the load, so it keeps working after the variable is cleared.
    clear_fault_env();
    auto from = write("from", "x");
    auto r = rename_no_replace(from, dir / "to");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::permission_denied);
    // The fault was for call 1 only. This second call succeeds because the failed one left "from"
    // where it was.
    EXPECT_TRUE(rename_no_replace(from, dir / "to"));

    // Several faults, separated by commas.
    set_fault_env("flush:1:skip,flush:2:5");
    // Both entries share one flush count: call 1 is skipped and reports success, call 2 fails with
    // code 5, and call 3 matches no entry.
    load_file_fault_from_env();
    clear_fault_env();
    auto f = File::open_existing_regular_rw(dir / "to").value();
    EXPECT_TRUE(f.flush());
    auto second = f.flush();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().os_code(), 5);
    EXPECT_TRUE(f.flush());
}

}  // namespace
}  // namespace korvu::platform
