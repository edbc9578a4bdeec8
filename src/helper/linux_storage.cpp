/*
 * Connects the helper's storage interfaces to the Linux storage layer. LinuxStorage passes its
 * stored host to each inventory, open and USB preparation, and wraps an opened disk in a LinuxDisk
 * that owns it.
 */
#include "helper/helper_storage.hpp"

#include "linux/raw_disk.hpp"
#include "linux/remote_inventory.hpp"
#include "linux/usb_transport.hpp"

namespace korvu::helper {

namespace {

class LinuxDisk final : public HelperDisk {
public:
    explicit LinuxDisk(linux_io::LinuxRawDisk disk) : disk_(std::move(disk)) {}
    const std::string& identity() const override { return disk_.held_identity(); }
    std::uint64_t capacity() const override { return disk_.capacity_bytes(); }
    std::uint32_t sector_size() const override { return disk_.logical_sector_bytes(); }
    Result<void> revalidate() override { return disk_.revalidate_in_helper(); }
    // read_in_helper takes no offset and continues from the position set by seek_to, so the seek
    // must come first. One read may return less than asked, hence the loop.
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
        TRY_V(disk_.seek_to(offset));
        std::size_t done = 0;
        while (done < out.size()) {
            const std::size_t n = TRY(disk_.read_in_helper(out.subspan(done)));
            // Zero bytes mean the end of the device: if 4096 of 8192 bytes arrive before it, the
            // result is 4096, and the caller has to compare the count.
            if (n == 0) break;
            done += n;
        }
        return done;
    }

private:
    linux_io::LinuxRawDisk disk_;
};

// The machine's disks through the Linux storage layer.
class LinuxStorage final : public HelperStorage {
public:
    explicit LinuxStorage(linux_io::LinuxHost host) : host_(std::move(host)) {}

    Result<std::vector<protocol::RemoteDisk>> build_remote_inventory() override {
        return linux_io::build_remote_inventory(host_);
    }
    Result<std::unique_ptr<HelperDisk>> open_raw_disk(const protocol::WindowsDisk& record) override {
        // The access is fixed to source_access here, so callers cannot ask for another one.
        auto disk = TRY(linux_io::helper_open_raw_disk(record, protocol::source_access, host_));
        return std::unique_ptr<HelperDisk>(std::make_unique<LinuxDisk>(std::move(disk)));
    }
    Result<protocol::WindowsDisk> prepare_usb_transport(const protocol::WindowsDisk& record,
                                                        protocol::UsbTransportMode mode) override {
        return linux_io::prepare_usb_transport(record, mode, host_);
    }

private:
    linux_io::LinuxHost host_;
};

}  // namespace

std::unique_ptr<HelperStorage> make_linux_storage(const linux_io::LinuxHost& host) {
    return std::make_unique<LinuxStorage>(host);
}

}  // namespace korvu::helper
