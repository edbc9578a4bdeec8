#pragma once

// Fuzz input for the filesystem readers: a partition of fixed size that reads as zeros except for the
// sectors the input supplies, so that a few kilobytes describe a filesystem of many megabytes.
// Input: repeated records of a little-endian u32 sector number and 512 bytes of that sector.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "browser/browse.hpp"
#include "browser/device.hpp"

namespace korvu::browser::fuzzing {

inline constexpr std::uint64_t sparse_sector = 512;

class SparseImage final : public disk::SeekableReader {
public:
    SparseImage(const std::uint8_t* data, std::size_t size, std::uint64_t sectors) : length_(sectors * sparse_sector) {
        for (std::size_t at = 0; at + 4 <= size; at += 4 + sparse_sector) {
            std::uint32_t sector = data[at] | (data[at + 1] << 8) | (data[at + 2] << 16) |
                                   (static_cast<std::uint32_t>(data[at + 3]) << 24);
            if (sector >= sectors) continue;
            std::vector<std::uint8_t> bytes(sparse_sector, 0);
            std::size_t n = std::min<std::size_t>(sparse_sector, size - at - 4);
            std::memcpy(bytes.data(), data + at + 4, n);
            sectors_[sector] = std::move(bytes);
        }
    }

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (position_ >= length_) return 0;
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), length_ - position_));
        for (std::size_t done = 0; done < n;) {
            std::uint64_t sector = (position_ + done) / sparse_sector;
            std::size_t within = static_cast<std::size_t>((position_ + done) % sparse_sector);
            std::size_t take = std::min<std::size_t>(n - done, sparse_sector - within);
            auto it = sectors_.find(sector);
            if (it == sectors_.end()) {
                std::memset(out.data() + done, 0, take);
            } else {
                std::memcpy(out.data() + done, it->second.data() + within, take);
            }
            done += take;
        }
        position_ += n;
        return n;
    }

    Result<std::uint64_t> seek(disk::StreamSeek to) override {
        std::int64_t base = to.origin == disk::SeekOrigin::end ? static_cast<std::int64_t>(length_)
                                                               : static_cast<std::int64_t>(position_);
        std::uint64_t target = to.origin == disk::SeekOrigin::start ? to.from_start
                                                                     : static_cast<std::uint64_t>(base + to.relative);
        if (target > length_) return fail(ErrorKind::invalid_input, "seek position is out of range");
        position_ = target;
        return position_;
    }

    std::uint64_t length() const { return length_; }

private:
    std::uint64_t length_;
    std::uint64_t position_ = 0;
    std::map<std::uint64_t, std::vector<std::uint8_t>> sectors_;
};

inline std::shared_ptr<disk::SharedImageReader> sparse_image(const std::uint8_t* data, std::size_t size,
                                                             std::uint64_t sectors) {
    return share_image(std::make_unique<SparseImage>(data, size, sectors));
}

// Lists the root and up to five subdirectories found below it, each through a fresh partition device over the
// whole image; `list` is the filesystem reader under test. Every failure must come back as an error value.
template <class List>
void walk_directories(const std::shared_ptr<disk::SharedImageReader>& image, std::uint64_t image_bytes, List list) {
    std::vector<std::string> paths = {"/"};
    for (std::size_t i = 0; i < paths.size() && i < 6; ++i) {
        auto device = PartitionDevice::open(image, 0, image_bytes);
        if (!device) return;
        const std::string path = paths[i];
        auto listing = list(*device, path);
        if (!listing) continue;
        for (const auto& entry : *listing) {
            if (entry.kind == BrowseEntryKind::directory && paths.size() < 6 && validate_browse_path(entry.name))
                paths.push_back(path + "/" + entry.name);
        }
    }
}

}  // namespace korvu::browser::fuzzing
