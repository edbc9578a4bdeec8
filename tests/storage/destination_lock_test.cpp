/*
 * Checks that one destination disk can be claimed by only one running operation, from the lock
 * name made out of a disk's serial up to claims held by separate processes. Most tests use an
 * in-memory event source that counts open handles per name, so a handle that leaks or closes too
 * early is visible in its map. A claim lives as long as some copy of the lock does, and one copy
 * may sit in a per-thread slot that outlives a test body, so both fixtures empty the slot in
 * teardown. The process tests fork children that build their own simulated host on the same
 * directory.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>

#include "core/sha256.hpp"
#include "platform/sim/sim_host.hpp"
#include "storage/destination_lock.hpp"
#include "storage/windows_disk_handle.hpp"
#include "support/sim_fixtures.hpp"

namespace korvu::storage {
namespace {

// Named events of one machine: a name exists while any handle to it is open.
class FakeEvents final : public NamedEventSource {
public:
    struct Handle final : NamedEvent {
        // The index operator creates a missing entry at 0, so the first handle brings the count to
        // 1. The member must be named through this, because the parameter of the same name has
        // already been moved from.
        Handle(FakeEvents& owner, std::u16string name) : owner(owner), name(std::move(name)) { ++owner.open[this->name]; }
        ~Handle() override {
            // Erasing at zero is what lets contains() and empty() mean that no handle is left; an
            // entry with count 0 would still look like a live event.
            if (--owner.open[name] == 0) owner.open.erase(name);
        }
        // A plain reference, so the event source has to outlive every handle it gave out,
        // including one kept in the thread's slot.
        FakeEvents& owner;
        std::u16string name;
    };

    Result<CreatedNamedEvent> create_named_event(std::u16string_view object_name) override {
        // Counted before the failure check, so a refused call counts too. Tests compare this
        // number to prove that a lock was served without asking the system.
        ++calls;
        if (failure) return Unexpected(*failure);
        std::u16string name(object_name);
        // Has to be read before the Handle is built, since its constructor adds the name and every
        // event would then seem to exist already. As on Windows, an existing name still yields a
        // handle, which the caller must close if it gives up the claim.
        bool existed = open.contains(name);
        return CreatedNamedEvent{std::make_unique<Handle>(*this, name), existed};
    }
    bool exists(const std::string& lock_name) const {
        std::u16string n = u"Global\\";
        // Widening char by char is enough because lock names hold ASCII only: a fixed prefix and
        // hex digits.
        for (char c : lock_name) n.push_back(static_cast<char16_t>(c));
        return open.contains(n);
    }

    std::map<std::u16string, int> open;
    int calls = 0;
    // Stays in force for later calls until a test clears it.
    std::optional<Error> failure;
};

constexpr std::string_view busy =
    "Destination disk is busy in another running operation; wait for it to finish or cancel it";

class DestinationLockTest : public ::testing::Test {
protected:
    // Runs while the events member is still alive; a slot left filled would later destroy a handle
    // whose owner is gone.
    void TearDown() override { release_held_destination_lock(); }
    FakeEvents events;
};

TEST(DestinationLockName, NameVectors) {
    // Takes text that is already trimmed and folded, so each table row states the normal form by
    // hand instead of repeating the code under test.
    auto expected = [](std::string_view folded) {
        return std::string(destination_lock_prefix) + digest_hex(sha256(folded));
    };
    // 4096 is the longest identity accepted. 4096 letters pass, 4097 have no name, and 4098 bytes
    // with a space at each end pass because trimming brings them back to 4096.
    std::string max(4096, 'A');
    struct Case {
        std::string identity;
        std::optional<std::string> name;
    } cases[] = {
        {"x", expected("x")},
        {"  WD-ABC123\t\n", expected("wd-abc123")},
        {"Wd Abc", expected("wd abc")},                                 // the inner space stays
        {"\u00a0SN\u3000", expected("sn")},                             // Unicode white space trimmed
        {"\u00c9T\u00c9", expected("\u00c9t\u00c9")},                   // only ASCII letters fold
        {max, expected(std::string(4096, 'a'))},
        {" " + max + " ", expected(std::string(4096, 'a'))},            // bound applies after trimming
        {max + "A", std::nullopt},
        {"", std::nullopt},
        {" \t\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        auto name = destination_lock_name(c.identity);
        // Stops the test on a mismatch, since the branches below read either the value or the
        // error. Only the size is printed because some identities are thousands of bytes long.
        ASSERT_EQ(name.has_value(), c.name.has_value()) << c.identity.size();
        if (name) {
            EXPECT_EQ(*name, *c.name);
        } else {
            EXPECT_EQ(name.error().kind(), ErrorKind::invalid_input);
            EXPECT_EQ(name.error().message(), "Destination has no bounded stable hardware identity");
        }
    }
    // Pins the complete name as a literal. Programs that built different names for one disk would
    // open different events and never notice each other.
    EXPECT_EQ(destination_lock_name("abc").value(),
              "korvu-clone.destination.v1.ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_NE(destination_lock_name("\u00e9").value(), destination_lock_name("\u00c9").value());
}

// Trimming works on UTF-8 text and ends at the first byte that does not decode. A lone 0x85
// therefore stays, although U+0085 is white space as a code point, and the spaces behind 0xff are
// not reached.
TEST(TrimWhiteSpace, StopsAtInvalidSequences) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"  a b  ", "a b"}, {"\u2028a\u2029", "a"}, {"\xff a \xff", "\xff a \xff"}, {"\x85", "\x85"}, {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out);
}

TEST_F(DestinationLockTest, CreateClaimsUntilTheLastCopyGoes) {
    auto lock = create_destination_lock(events, "SERIAL");
    ASSERT_TRUE(lock);
    EXPECT_TRUE(events.exists(lock->name));
    // Trims and folds to the same name as SERIAL, so it finds the existing event and must be
    // refused.
    auto second = create_destination_lock(events, " serial ");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), ErrorKind::would_block);
    EXPECT_EQ(second.error().message(), busy);
    EXPECT_EQ(events.open.begin()->second, 1);  // the refused handle was closed at once

    // The copy shares the event of the original. Overwriting the original with an error destroys
    // that copy of the lock, yet the name has to survive until the second one is emptied.
    DestinationLock copy = *lock;
    lock = Unexpected(Error(ErrorKind::other, "dropped"));
    EXPECT_TRUE(events.exists(copy.name));
    copy = {};
    EXPECT_TRUE(events.open.empty());
}

TEST_F(DestinationLockTest, CreateFailurePassesTheSystemErrorAndLeavesNothing) {
    events.failure = Error::from_os(EACCES);
    auto lock = acquire_destination_lock_for_identity(events, "SERIAL");
    ASSERT_FALSE(lock);
    // A system failure is handed on unchanged and is not reported as a busy disk.
    EXPECT_EQ(lock.error(), *events.failure);
    EXPECT_FALSE(held_destination_lock_name());
    EXPECT_TRUE(events.open.empty());
}

TEST_F(DestinationLockTest, SlotReuseAndRelease) {
    auto first = acquire_destination_lock_for_identity(events, "DISK-A");
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->newly_acquired);
    auto again = acquire_destination_lock_for_identity(events, "disk-a ");
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->newly_acquired);
    // The same event object and a call count of 1 show that the second claim was answered from the
    // slot. Opening the event again would have found its own name and reported busy.
    EXPECT_EQ(again->lock.event, first->lock.event);
    EXPECT_EQ(events.calls, 1);

    auto other = acquire_destination_lock_for_identity(events, "DISK-B");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind(), ErrorKind::would_block);
    EXPECT_EQ(other.error().message(), busy);
    // The refused claim for DISK-B must not replace what the slot holds.
    EXPECT_EQ(held_destination_lock_name(), first->lock.name);

    // The open of a destination reuses the held claim, refuses another disk.
    auto for_disk = acquire_destination_lock_for_serial(events, std::string("DISK-A"));
    ASSERT_TRUE(for_disk);
    EXPECT_EQ(for_disk->event, first->lock.event);
    auto changed = acquire_destination_lock_for_serial(events, std::string("DISK-B"));
    ASSERT_FALSE(changed);
    // The same clash gives would_block when an operation starts, but invalid_input here, because a
    // disk opened under a held claim is expected to be the claimed one.
    EXPECT_EQ(changed.error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(changed.error().message(), "Destination identity changed after the operation acquired its lock");

    // The release by the inner user leaves the claim; the slot's release with copies still out keeps it.
    again = Unexpected(Error(ErrorKind::other, "released"));
    // Copied out because the lock it comes from is dropped before the last use of the name.
    std::string name = first->lock.name;
    release_held_destination_lock();
    EXPECT_FALSE(held_destination_lock_name());
    EXPECT_TRUE(events.exists(name));
    first = Unexpected(Error(ErrorKind::other, "released"));
    EXPECT_TRUE(events.exists(name));  // the disk handle's copy still claims it
    for_disk = Unexpected(Error(ErrorKind::other, "released"));
    EXPECT_TRUE(events.open.empty());
    release_held_destination_lock();  // an empty slot: nothing happens
}

TEST_F(DestinationLockTest, OpenWithoutHeldLockIsNotStoredInTheSlot) {
    // With an empty slot this call creates the event itself and returns the only copy, so the
    // claim ends with the caller's variable.
    auto lock = acquire_destination_lock_for_serial(events, std::string("DISK-A"));
    ASSERT_TRUE(lock);
    EXPECT_FALSE(held_destination_lock_name());
    auto none = acquire_destination_lock_for_serial(events, std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "Destination has no bounded stable hardware identity");
    auto blank = acquire_destination_lock_for_serial(events, std::string("   "));
    EXPECT_FALSE(blank);
    // A missing and a blank serial are both refused before the event source is asked, so the count
    // stays at the one successful claim.
    EXPECT_EQ(events.calls, 1);
}

TEST_F(DestinationLockTest, SlotBelongsToOneThread) {
    auto mine = acquire_destination_lock_for_identity(events, "DISK-A");
    ASSERT_TRUE(mine);
    std::optional<Error> other_thread;
    // Starts with a value so that finding it empty later proves the thread really read an empty
    // slot.
    std::optional<std::string> other_slot = std::string("unset");
    std::thread([&] {
        other_slot = held_destination_lock_name();
        auto r = acquire_destination_lock_for_identity(events, "DISK-A");
        if (!r) other_thread = r.error();
    }).join();
    EXPECT_FALSE(other_slot);
    ASSERT_TRUE(other_thread);  // two threads collide like two processes
    EXPECT_EQ(other_thread->message(), busy);
    EXPECT_EQ(held_destination_lock_name(), mine->lock.name);
}

// Two processes of one machine: the simulated host's named events are machine-wide within one scope.
class DestinationLockProcessTest : public ::testing::Test {
protected:
    void SetUp() override { host = std::make_unique<sim::SimHost>(test_support::usual_host(dir)); }
    void TearDown() override {
        // The slot's event is a handle of this host, so it has to be closed before the leak report
        // is taken.
        release_held_destination_lock();
        EXPECT_EQ(host->leak_report(), "");
    }
    // What another process gets when it claims `identity`: 10 busy, 20 claimed, 30 anything else.
    int other_process_claims(std::string_view identity) {
        // The child leaves through _exit, which skips destructors and the test framework's own
        // exit work; its claim ends with the process.
        pid_t pid = ::fork();
        if (pid == 0) {
            sim::SimHost other(test_support::usual_host(dir));
            WinHostNamedEvents other_events(other);
            auto lock = create_destination_lock(other_events, identity);
            // Busy needs both the kind and the exact message, so an unrelated would_block error
            // ends up as 30.
            int code = lock ? 20 : lock.error().kind() == ErrorKind::would_block && lock.error().message() == busy ? 10 : 30;
            ::_exit(code);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child that died from a signal gives -1, which matches none of the expected codes.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    test_support::TempDir dir;
    std::unique_ptr<sim::SimHost> host;
};

TEST_F(DestinationLockProcessTest, BusyWhileAnotherProcessHoldsItFreeAfterItIsKilled) {
    // The holder writes one byte once its claim attempt is done. Without this wait the parent
    // could claim the disk first.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
        auto* other = new sim::SimHost(test_support::usual_host(dir));  // never released: the process is killed
        WinHostNamedEvents other_events(*other);
        auto lock = new auto(acquire_destination_lock_for_identity(other_events, "WD-1234"));
        char c = (*lock) ? 1 : 0;
        (void)!::write(ready[1], &c, 1);
        for (;;) ::pause();
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 1);
    ::close(ready[0]);
    ::close(ready[1]);

    WinHostNamedEvents events(*host);
    auto busy_now = acquire_destination_lock_for_identity(events, " wd-1234 ");
    ASSERT_FALSE(busy_now);
    EXPECT_EQ(busy_now.error().kind(), ErrorKind::would_block);
    EXPECT_EQ(busy_now.error().message(), busy);
    EXPECT_FALSE(held_destination_lock_name());
    EXPECT_EQ(host->counters().handles, 0u);  // the refused event handle was closed

    ::kill(holder, SIGKILL);
    // kill only sends the signal; waiting for the child makes sure the process has ended before
    // the disk is claimed again.
    int status = 0;
    ::waitpid(holder, &status, 0);
    auto free_now = acquire_destination_lock_for_identity(events, "WD-1234");
    ASSERT_TRUE(free_now) << free_now.error().message();
    EXPECT_TRUE(free_now->newly_acquired);
}

TEST_F(DestinationLockProcessTest, CopyOutsideTheSlotKeepsTheClaim) {
    WinHostNamedEvents events(*host);
    auto acquired = acquire_destination_lock_for_identity(events, "DISK-A");
    ASSERT_TRUE(acquired);
    // The open of the disk takes its own copy, as a raw disk handle does.
    auto disk_copy = acquire_destination_lock_for_serial(events, std::string("DISK-A"));
    // Three copies of the claim now exist: the slot's, the one in acquired and this one. The first
    // two are dropped below, and the disk must stay busy for others until the third goes.
    ASSERT_TRUE(disk_copy);
    EXPECT_EQ(other_process_claims("DISK-A"), 10);
    release_held_destination_lock();
    acquired = Unexpected(Error(ErrorKind::other, "released"));
    EXPECT_EQ(other_process_claims("DISK-A"), 10);
    disk_copy = Unexpected(Error(ErrorKind::other, "released"));
    EXPECT_EQ(other_process_claims("DISK-A"), 20);
    EXPECT_EQ(other_process_claims("DISK-B"), 20);
}

}  // namespace
}  // namespace korvu::storage
