/*
 * Serves disks from a JSON description instead of asking the system for them. The description is
 * read and parsed once, when the storage is made, and the parsed list does not change afterwards.
 * Listing and opening both go through the same private open step, which opens the backing
 * read-only on each call, so the disks handed out share no file handle.
 */
#include "helper/test_storage.hpp"

#if KORVU_TEST_HOOKS

#include <fstream>
#include <sstream>
#include <vector>

#include "core/json_record.hpp"
#include "helper/handles.hpp"
#include "linux/remote_file.hpp"

namespace korvu::helper {

namespace {

struct DescribedDisk {
    protocol::RemoteDisk disk;
    std::string backing;
    static auto json_record() {
        using namespace json;
        return record<DescribedDisk>("DescribedDisk", Unknown::refuse, field("disk", &DescribedDisk::disk),
                                     field("backing", &DescribedDisk::backing));
    }
};

// The capacity comes from the backing, while identity and sector size are taken from the
// description.
class BackedDisk final : public HelperDisk {
public:
    BackedDisk(linux_io::RemoteFile file, std::string identity, std::uint32_t sector)
        : file_(std::move(file)), identity_(std::move(identity)), sector_(sector) {}
    const std::string& identity() const override { return identity_; }
    std::uint64_t capacity() const override { return file_.size; }
    std::uint32_t sector_size() const override { return sector_; }
    Result<void> revalidate() override { return {}; }
    // Repeats short reads until `out` is full or the backing ends. Asked for 4096 bytes where 1024
    // remain, it collects the 1024, then gets 0 and returns 1024, so a short count means the end
    // and is not an error.
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
        std::size_t done = 0;
        while (done < out.size()) {
            const std::size_t n = TRY(file_.file.read_at(offset + done, out.subspan(done)));
            if (n == 0) break;
            done += n;
        }
        return done;
    }

private:
    linux_io::RemoteFile file_;
    std::string identity_;
    std::uint32_t sector_;
};

class DescribedStorage final : public HelperStorage {
public:
    explicit DescribedStorage(std::vector<DescribedDisk> disks) : disks_(std::move(disks)) {}

    Result<std::vector<protocol::RemoteDisk>> build_remote_inventory() override {
        std::vector<protocol::RemoteDisk> out;
        for (const DescribedDisk& d : disks_) {
            // One backing that cannot be opened or read fails the whole inventory, not just its
            // own entry.
            auto disk = TRY(open(d));
            // The fingerprint is replaced in a copy, so the stored description keeps its own
            // value.
            protocol::RemoteDisk record = d.disk;
            record.prefix_fingerprint = TRY(compute_prefix_fingerprint(*disk));
            out.push_back(std::move(record));
        }
        return out;
    }

    Result<std::unique_ptr<HelperDisk>> open_raw_disk(const protocol::WindowsDisk& record) override {
        for (const DescribedDisk& d : disks_) {
            // Only the path selects the disk; the other fields of `record` are not compared, and
            // the first of two entries with the same path wins.
            if (d.disk.path == record.path) return open(d);
        }
        return fail(ErrorKind::not_found, "no such described disk");
    }

    Result<protocol::WindowsDisk> prepare_usb_transport(const protocol::WindowsDisk& record,
                                                        protocol::UsbTransportMode) override {
        // The mode is ignored and no disk is opened: a record with a connection comes back marked
        // bulk-only, one without comes back unchanged.
        protocol::WindowsDisk back = record;
        if (back.connection) back.connection->active_transport = protocol::UsbTransport::bulk_only;
        return back;
    }

private:
    static Result<std::unique_ptr<HelperDisk>> open(const DescribedDisk& d) {
        auto file = TRY(linux_io::open_read_only_device(d.backing));
        return std::unique_ptr<HelperDisk>(
            std::make_unique<BackedDisk>(std::move(file), d.disk.source_id, d.disk.logical_sector_bytes));
    }

    std::vector<DescribedDisk> disks_;
};

}  // namespace

Result<std::unique_ptr<HelperStorage>> make_described_storage(const std::string& description_path) {
    std::ifstream in(description_path, std::ios::binary);
    if (!in) return failf(ErrorKind::not_found, "cannot read {}", description_path);
    std::stringstream text;
    text << in.rdbuf();
    auto disks = TRY(json::read_record<std::vector<DescribedDisk>>(text.str()));
    return std::unique_ptr<HelperStorage>(std::make_unique<DescribedStorage>(std::move(disks)));
}

}  // namespace korvu::helper

#endif
