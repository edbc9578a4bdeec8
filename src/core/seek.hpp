#pragma once

#include <cstdint>

namespace korvu {

enum class SeekOrigin { start, end, current };

// A seek target: an unsigned offset from the start, or a signed one from the end or the current position.
// The one seek vocabulary of files, raw disks and decoded image streams.
struct SeekFrom {
    SeekOrigin origin = SeekOrigin::start;
    std::uint64_t from_start = 0;  // for start
    std::int64_t relative = 0;     // for end and current

    static SeekFrom start(std::uint64_t offset) { return {SeekOrigin::start, offset, 0}; }
    static SeekFrom end(std::int64_t offset) { return {SeekOrigin::end, 0, offset}; }
    static SeekFrom current(std::int64_t offset) { return {SeekOrigin::current, 0, offset}; }
};

}  // namespace korvu
