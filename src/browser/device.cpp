/*
 * Supplies the byte sources that the filesystem readers work on: a window onto one partition of a
 * shared image, and an image held in memory. The memory reader keeps a position between 0 and its
 * size, which reads advance and seeks replace.
 */
#include "browser/device.hpp"

#include <algorithm>
#include <cstring>

namespace korvu::browser {

// A range the partition reader rejects is returned as its error, so a PartitionDevice exists only
// with a valid reader.
Result<PartitionDevice> PartitionDevice::open(std::shared_ptr<disk::SharedImageReader> image, std::uint64_t offset,
                                              std::uint64_t length) {
    auto reader = TRY(disk::PartitionReader::create(std::move(image), offset, length));
    return PartitionDevice(std::move(reader));
}

std::shared_ptr<disk::SharedImageReader> share_image(std::unique_ptr<disk::SeekableReader> reader) {
    return std::make_shared<disk::SharedImageReader>(std::move(reader));
}

Result<std::size_t> MemoryImageReader::read(std::span<std::uint8_t> out) {
    // At the end the result is 0 bytes, not an error; near the end a read is short.
    if (position_ >= bytes_.size()) return 0;
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), bytes_.size() - position_));
    std::memcpy(out.data(), bytes_.data() + position_, n);
    position_ += n;
    return n;
}

Result<std::uint64_t> MemoryImageReader::seek(disk::StreamSeek to) {
    std::int64_t base = 0;
    switch (to.origin) {
        case disk::SeekOrigin::start:
            // Seeking to exactly the size is allowed, and the next read then returns 0.
            if (to.from_start > bytes_.size()) return fail(ErrorKind::invalid_input, "seek position is out of range");
            position_ = to.from_start;
            return position_;
        case disk::SeekOrigin::end: base = static_cast<std::int64_t>(bytes_.size()); break;
        case disk::SeekOrigin::current: base = static_cast<std::int64_t>(position_); break;
    }
    // With 10 bytes, -4 from the end gives 6; a target of -1 or 11 fails and leaves the position
    // unchanged.
    std::int64_t target = base + to.relative;
    if (target < 0 || static_cast<std::uint64_t>(target) > bytes_.size())
        return fail(ErrorKind::invalid_input, "seek position is out of range");
    position_ = static_cast<std::uint64_t>(target);
    return position_;
}

}  // namespace korvu::browser
