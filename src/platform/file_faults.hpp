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
};

// Installs one fault and resets the counters.
void set_file_fault(const FileFault& fault);
void clear_file_faults();
std::uint64_t file_op_count(FileOp op);

// Reads a plan from the environment variable KORVU_FILE_FAULT: "op:nth:exit" or "op:nth:errno".
void load_file_fault_from_env();

// Called by the file layer at the start of every operation.
Result<void> file_fault_point(FileOp op);

#else

inline Result<void> file_fault_point(FileOp) { return {}; }

#endif

}  // namespace korvu::platform
