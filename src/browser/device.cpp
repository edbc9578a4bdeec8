#include "browser/device.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace korvu::browser {

SharedImageHolder make_shared_image(std::unique_ptr<ImageStream> stream) {
    auto holder = std::make_shared<SharedImage>();
    holder->stream = std::move(stream);
    return holder;
}

Result<PartitionDevice> PartitionDevice::open(SharedImageHolder image, std::uint64_t offset, std::uint64_t length) {
    if (offset > std::numeric_limits<std::uint64_t>::max() - length)
        return fail(ErrorKind::invalid_data, "reader range overflow");
    std::uint64_t image_length = 0;
    {
        std::lock_guard lock(image->mutex);
        image_length = TRY(image->stream->seek_end());
    }
    if (image_length < offset + length)
        return fail(ErrorKind::invalid_data, "partition reader range exceeds image bounds");
    return PartitionDevice(std::move(image), offset, length);
}

Result<std::size_t> PartitionDevice::read_some(std::uint64_t position, std::span<std::uint8_t> out) {
    if (position < length_ && !out.empty() && consumed_ >= browse_read_budget)
        return fail(ErrorKind::invalid_data, "filesystem read exceeds its bounded safety budget");
    std::uint64_t k = std::min<std::uint64_t>(
        {out.size(), position < length_ ? length_ - position : 0, browse_read_budget - consumed_});
    if (k == 0) return 0;
    std::lock_guard lock(image_->mutex);
    TRY_V(image_->stream->seek(offset_ + position));
    std::size_t got = TRY(image_->stream->read(out.first(static_cast<std::size_t>(k))));
    consumed_ += got;
    return got;
}

Result<void> PartitionDevice::read_exact_at(std::uint64_t position, std::span<std::uint8_t> out) {
    if (position > length_) return fail(ErrorKind::invalid_data, "seek outside partition bounds");
    while (!out.empty()) {
        std::size_t got = TRY(read_some(position, out));
        if (got == 0) return fail(ErrorKind::unexpected_eof, "partition read ended before the requested bytes");
        position += got;
        out = out.subspan(got);
    }
    return {};
}

Result<std::size_t> MemoryImageStream::read(std::span<std::uint8_t> out) {
    if (position_ >= bytes_.size()) return 0;
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), bytes_.size() - position_));
    std::memcpy(out.data(), bytes_.data() + position_, n);
    position_ += n;
    return n;
}

Result<void> MemoryImageStream::seek(std::uint64_t position) {
    if (position > bytes_.size()) return fail(ErrorKind::invalid_input, "seek position is out of range");
    position_ = position;
    return {};
}

Result<std::uint64_t> MemoryImageStream::seek_end() {
    position_ = bytes_.size();
    return position_;
}

}  // namespace korvu::browser
