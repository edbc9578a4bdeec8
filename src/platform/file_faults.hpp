#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.hpp"

namespace korvu::platform {

// Every file-layer operation passes a fault point, so tests can fail or end the process at any step. The
// points exist only in builds with KORVU_TEST_HOOKS; elsewhere they compile to nothing.
enum class FileOp {
    lookup,
    open,
    create,
    read,
    write,
    seek,
    size,
    set_size,
    flush,
    flush_directory,
    rename_no_replace,
    rename_replace,
    hard_link,
    remove,
    create_directory,
    remove_directory,
    list_directory,
    identity,
    lock,
    any,  // matches every operation; counts all of them
};

#if KORVU_TEST_HOOKS

std::string_view file_op_name(FileOp op);
std::optional<FileOp> file_op_from_name(std::string_view name);

struct FileFault {
    FileOp op = FileOp::any;
    std::uint64_t nth = 1;   // 1-based count of calls of `op`
    bool exit_process = false;
    int exit_status = 86;
    Error error = Error(ErrorKind::other, "injected file fault");
    // A flush that reports success but does nothing, so that tests can prove a crash test notices it.
    bool skip = false;
};

// Installs one fault and resets the counters; add_file_fault installs one more beside it. A fault that
// ends the process starts the crash journal (platform/file_crash.hpp): the crash drops unflushed changes.
void set_file_fault(const FileFault& fault);
void add_file_fault(const FileFault& fault);
void clear_file_faults();
std::uint64_t file_op_count(FileOp op);

// Reads a plan from the environment variable KORVU_FILE_FAULT: faults separated by commas, each
// "op:nth:exit", "op:nth:errno" or "op:nth:skip".
void load_file_fault_from_env();

// Called by the file layer at the start of every operation.
Result<void> file_fault_point(FileOp op);
// The same for a flush; true: skip it.
Result<bool> flush_fault_point(FileOp op);

#else

inline Result<void> file_fault_point(FileOp) { return {}; }
inline Result<bool> flush_fault_point(FileOp) { return false; }

#endif

}  // namespace korvu::platform
