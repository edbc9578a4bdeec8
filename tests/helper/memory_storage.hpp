#pragma once

// Disks held in memory for the helper's request handlers: each has its bytes, held identity and sector
// size; the inventory lists them with fingerprints taken from their current bytes.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/sha256.hpp"
#include "helper/handles.hpp"
#include "helper/helper_storage.hpp"

namespace korvu::test_support {

struct MemoryDiskState {
    std::vector<std::uint8_t> bytes;
    std::string identity;
    std::uint32_t sector = 512;
    int revalidations = 0;
    std::function<void(MemoryDiskState&)> after_open;  // runs once the disk is opened
};

class MemoryDisk final : public helper::HelperDisk {
public:
    explicit MemoryDisk(std::shared_ptr<MemoryDiskState> s) : s_(std::move(s)) {}
    const std::string& identity() const override { return s_->identity; }
    std::uint64_t capacity() const override { return s_->bytes.size(); }
    std::uint32_t sector_size() const override { return s_->sector; }
    Result<void> revalidate() override {
        ++s_->revalidations;
        return {};
    }
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
        if (offset >= s_->bytes.size()) return std::size_t{0};
        const std::size_t n = std::min<std::size_t>(out.size(), s_->bytes.size() - offset);
        std::copy_n(s_->bytes.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
        return n;
    }

private:
    std::shared_ptr<MemoryDiskState> s_;
};

inline std::string fingerprint_of(const MemoryDiskState& s) {
    std::size_t f = std::min<std::size_t>(s.bytes.size(), 1048576);
    f -= f % s.sector;
    return sha256_hex(std::span(s.bytes.data(), f));
}

class MemoryStorage final : public helper::HelperStorage {
public:
    struct Entry {
        protocol::RemoteDisk record;  // fingerprint filled from the bytes at each inventory
        std::shared_ptr<MemoryDiskState> state;
    };
    std::vector<Entry> disks;
    int inventories = 0;

    protocol::RemoteDisk& add(const std::string& path, std::size_t size, std::uint32_t sector = 512,
                              std::uint8_t fill = 1) {
        auto state = std::make_shared<MemoryDiskState>();
        state->bytes.resize(size);
        for (std::size_t i = 0; i < size; ++i) state->bytes[i] = static_cast<std::uint8_t>(fill + i * 7 / sector);
        state->sector = sector;
        state->identity = "linux:8:" + std::to_string(disks.size() * 16) + ":SER" + path + ":Model";
        protocol::RemoteDisk r;
        r.path = path;
        r.size_bytes = size;
        r.logical_sector_bytes = sector;
        r.model = "Model";
        r.serial = "SER" + path;
        r.source_id = state->identity;
        r.connection = protocol::ConnectionInfo{.bus = protocol::ConnectionBus::usb, .usb_speed_kbps = 5000000,
                                                .active_transport = protocol::UsbTransport::uas,
                                                .vendor_id = 0x1234, .product_id = 0x5678};
        disks.push_back({r, state});
        disks.back().record.prefix_fingerprint = fingerprint_of(*state);
        return disks.back().record;
    }

    Result<std::vector<protocol::RemoteDisk>> build_remote_inventory() override {
        ++inventories;
        std::vector<protocol::RemoteDisk> out;
        for (auto& e : disks) {
            protocol::RemoteDisk r = e.record;
            r.prefix_fingerprint = fingerprint_of(*e.state);
            out.push_back(r);
        }
        return out;
    }
    Result<std::unique_ptr<helper::HelperDisk>> open_raw_disk(const protocol::WindowsDisk& record) override {
        for (auto& e : disks) {
            if (e.record.path != record.path) continue;
            auto disk = std::make_unique<MemoryDisk>(e.state);
            if (e.state->after_open) e.state->after_open(*e.state);
            return std::unique_ptr<helper::HelperDisk>(std::move(disk));
        }
        return fail(ErrorKind::not_found, "no such disk");
    }
    Result<protocol::WindowsDisk> prepare_usb_transport(const protocol::WindowsDisk& record,
                                                        protocol::UsbTransportMode) override {
        return record;
    }
};

}  // namespace korvu::test_support
