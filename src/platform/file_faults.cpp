#include "platform/file_faults.hpp"

#if KORVU_TEST_HOOKS

#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <string>

#include <unistd.h>

namespace korvu::platform {
namespace {

constexpr std::array<std::string_view, static_cast<std::size_t>(FileOp::any) + 1> kNames = {
    "lookup", "open", "create", "read", "write", "seek", "size", "set_size", "flush", "flush_directory",
    "rename_no_replace", "rename_replace", "hard_link", "remove", "create_directory", "remove_directory",
    "list_directory", "identity", "lock", "any"};

struct State {
    std::mutex mutex;
    std::optional<FileFault> fault;
    std::array<std::uint64_t, kNames.size()> counts{};
};

State& state() {
    static State s;
    return s;
}

std::atomic<bool> g_armed{false};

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
    s.fault = fault;
    s.counts.fill(0);
    g_armed = true;
}

void clear_file_faults() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.fault.reset();
    s.counts.fill(0);
    g_armed = false;
}

std::uint64_t file_op_count(FileOp op) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.counts[static_cast<std::size_t>(op)];
}

void load_file_fault_from_env() {
    const char* plan = std::getenv("KORVU_FILE_FAULT");
    if (!plan || !*plan) return;
    std::string_view text(plan);
    auto first = text.find(':');
    auto second = first == std::string_view::npos ? first : text.find(':', first + 1);
    if (second == std::string_view::npos) return;
    auto op = file_op_from_name(text.substr(0, first));
    std::uint64_t nth = 0;
    auto n_text = text.substr(first + 1, second - first - 1);
    if (!op || std::from_chars(n_text.data(), n_text.data() + n_text.size(), nth).ec != std::errc() || nth == 0)
        return;
    FileFault fault;
    fault.op = *op;
    fault.nth = nth;
    auto action = text.substr(second + 1);
    if (action == "exit") {
        fault.exit_process = true;
    } else {
        int code = 0;
        if (std::from_chars(action.data(), action.data() + action.size(), code).ec != std::errc()) return;
        fault.error = Error::from_os(code);
    }
    set_file_fault(fault);
}

Result<void> file_fault_point(FileOp op) {
    if (!g_armed.load(std::memory_order_relaxed)) return {};
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto n_op = ++s.counts[static_cast<std::size_t>(op)];
    auto n_any = ++s.counts[static_cast<std::size_t>(FileOp::any)];
    if (!s.fault) return {};
    std::uint64_t n = s.fault->op == FileOp::any ? n_any : (s.fault->op == op ? n_op : 0);
    if (n != s.fault->nth) return {};
    if (s.fault->exit_process) ::_exit(s.fault->exit_status);  // a crash: no cleanup runs
    return fail(s.fault->error);
}

}  // namespace korvu::platform

#endif
