/*
 * Lets a test plan an error, a skipped flush or a process exit at the nth call of a file
 * operation. A plan comes in through the setters or from the environment and lands in one
 * mutex-guarded state that holds the faults and the call counters. Each fault point then counts
 * its call there and looks for a fault whose number has come up. Exits are carried out on the
 * spot, while errors and skips go back to the caller. An atomic flag lets fault points leave
 * without taking the lock while nothing is planned.
 */
#include "platform/file_faults.hpp"

#if KORVU_TEST_HOOKS

#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <unistd.h>

#include "platform/file_crash.hpp"

namespace korvu::platform {
namespace {

// Indexed by the enumerator's value, so the names must stand in the order of FileOp, with any
// last.
constexpr std::array<std::string_view, static_cast<std::size_t>(FileOp::any) + 1> kNames = {
    "lookup", "open", "create", "read", "write", "seek", "size", "set_size", "flush", "flush_directory",
    "rename_no_replace", "rename_replace", "hard_link", "remove", "create_directory", "remove_directory",
    "list_directory", "identity", "lock", "any"};

struct State {
    std::mutex mutex;
    std::vector<FileFault> faults;
    // One slot per operation; the slot of FileOp::any counts calls of every kind.
    std::array<std::uint64_t, kNames.size()> counts{};
};

State& state() {
    static State s;
    return s;
}

std::atomic<bool> g_armed{false};

// Needs s.mutex held. It looks at the whole list each time, so replacing an exit plan with an
// error plan also stops the journal.
void arm(State& s) {
    bool crash = false;
    for (const auto& f : s.faults) crash = crash || f.exit_process;
    if (crash) start_crash_journal();
    else stop_crash_journal();
    g_armed = true;
}

std::optional<FileFault> parse_fault(std::string_view text) {
    auto first = text.find(':');
    auto second = first == std::string_view::npos ? first : text.find(':', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    auto op = file_op_from_name(text.substr(0, first));
    std::uint64_t nth = 0;
    auto n_text = text.substr(first + 1, second - first - 1);
    // Calls are counted from 1, so an nth of 0 names no call and is refused.
    if (!op || std::from_chars(n_text.data(), n_text.data() + n_text.size(), nth).ec != std::errc() || nth == 0)
        return std::nullopt;
    FileFault fault;
    fault.op = *op;
    fault.nth = nth;
    auto action = text.substr(second + 1);
    if (action == "exit") {
        fault.exit_process = true;
    } else if (action == "skip") {
        // Only flushes can be skipped, so "any:1:skip" is refused just as "write:1:skip" is.
        if (*op != FileOp::flush && *op != FileOp::flush_directory) return std::nullopt;
        fault.skip = true;
    } else {
        int code = 0;
        if (std::from_chars(action.data(), action.data() + action.size(), code).ec != std::errc()) return std::nullopt;
        fault.error = Error::from_os(code);
    }
    return fault;
}

// The fault for this call of `op`, when one matches.
std::optional<FileFault> matching_fault(FileOp op) {
    if (!g_armed.load(std::memory_order_relaxed)) return std::nullopt;
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Both counters move on an armed call: after a write, a read and a write, the last one is
    // write number 2 and any number 3.
    auto n_op = ++s.counts[static_cast<std::size_t>(op)];
    auto n_any = ++s.counts[static_cast<std::size_t>(FileOp::any)];
    auto matches = [&](const FileFault& f) {
        return (f.op == FileOp::any ? n_any : (f.op == op ? n_op : 0)) == f.nth;
    };
    // A crash comes first, whatever else was planned for this call.
    for (const auto& f : s.faults) {
        if (!f.exit_process || !matches(f)) continue;
        // What was not flushed is lost, and no cleanup runs.
        roll_back_unflushed_changes();
        ::_exit(f.exit_status);
    }
    for (const auto& f : s.faults) {
        // A skip planned for any is passed over when its number falls on something other than a
        // flush; otherwise the first match in the list wins.
        if (!matches(f) || (f.skip && op != FileOp::flush && op != FileOp::flush_directory)) continue;
        return f;
    }
    return std::nullopt;
}

}  // namespace

std::string_view file_op_name(FileOp op) { return kNames[static_cast<std::size_t>(op)]; }

std::optional<FileOp> file_op_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (kNames[i] == name) return static_cast<FileOp>(i);
    return std::nullopt;
}

void set_file_fault(const FileFault& fault) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.faults.assign(1, fault);
    s.counts.fill(0);
    arm(s);
}

void add_file_fault(const FileFault& fault) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // The counters run on, so nth counts from the last reset and not from this call.
    s.faults.push_back(fault);
    arm(s);
}

void clear_file_faults() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.faults.clear();
    s.counts.fill(0);
    g_armed = false;
    stop_crash_journal();
}

std::uint64_t file_op_count(FileOp op) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.counts[static_cast<std::size_t>(op)];
}

void load_file_fault_from_env() {
    const char* plan = std::getenv("KORVU_FILE_FAULT");
    if (!plan || !*plan) return;
    // The whole plan or nothing: a half-read plan would test something else than was asked.
    std::vector<FileFault> faults;
    std::string_view text(plan);
    for (;;) {
        // Without a comma, substr below takes the whole rest. A trailing comma leaves an empty
        // last piece, which fails to parse and drops the plan.
        auto comma = text.find(',');
        auto fault = parse_fault(text.substr(0, comma));
        if (!fault) return;
        faults.push_back(*fault);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    set_file_fault(faults.front());
    bool crash = faults.front().exit_process;
    for (std::size_t i = 1; i < faults.size(); ++i) {
        add_file_fault(faults[i]);
        crash = crash || faults[i].exit_process;
    }
    // A crash planned past the run's last operation comes just after the run ends: what the run reported
    // as done must have been flushed.
    if (crash) std::atexit([] { roll_back_unflushed_changes_at_exit(); });
}

Result<void> file_fault_point(FileOp op) {
    auto fault = matching_fault(op);
    if (fault && !fault->skip) return fail(fault->error);
    return {};
}

Result<bool> flush_fault_point(FileOp op) {
    auto fault = matching_fault(op);
    if (!fault) return false;
    if (fault->skip) return true;
    return fail(fault->error);
}

}  // namespace korvu::platform

#endif
