#pragma once

// What Windows knows of its disks, partitions and page files, read through WMI one object at a time under a
// deadline and a bound on the number of objects.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/win_host.hpp"

namespace korvu::storage {

struct DiskRecord {
    std::uint32_t number = 0;
    std::optional<std::string> friendly_name{};
    std::optional<std::string> serial_number{};
    std::optional<std::uint16_t> bus_type{};
    std::optional<std::uint64_t> size{};
    std::optional<std::uint32_t> logical_sector_size{};
    std::optional<bool> is_boot{};
    std::optional<bool> is_system{};
    std::optional<bool> is_offline{};
    friend bool operator==(const DiskRecord&, const DiskRecord&) = default;
};

struct Partition {
    std::uint32_t disk_number = 0;
    std::optional<std::vector<std::string>> access_paths{};
    friend bool operator==(const Partition&, const Partition&) = default;
};

struct PageFile {
    std::string name{};
    friend bool operator==(const PageFile&, const PageFile&) = default;
};

struct StorageSnapshot {
    std::vector<DiskRecord> disks{};
    std::optional<std::vector<Partition>> partitions{};  // absent: that query failed
    std::optional<std::vector<PageFile>> page_files{};   // absent: that query failed
    std::string executable_path{};
    // The disks that hold the running executable's volume, found through the open file rather than its path
    // text (which a junction or link would mislead); absent when that could not be established.
    std::optional<std::vector<std::uint32_t>> executable_disks{};
};

inline constexpr std::size_t max_wmi_records = 4096;
inline constexpr std::chrono::milliseconds wmi_query_deadline{10'000};
inline constexpr std::chrono::milliseconds wmi_step_timeout{250};

// An owned COM object reference, released on every path.
class ComRef {
public:
    ComRef() = default;
    ComRef(platform::WinHost& host, platform::ComObject object) : host_(&host), object_(object) {}
    ~ComRef() { reset(); }
    ComRef(ComRef&& other) noexcept : host_(other.host_), object_(std::exchange(other.object_, 0)) {}
    ComRef& operator=(ComRef&& other) noexcept;
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    platform::ComObject get() const { return object_; }
    explicit operator bool() const { return object_ != 0; }
    void reset();

private:
    platform::WinHost* host_ = nullptr;
    platform::ComObject object_ = 0;
};

// A connected WMI services object; COM is uninitialised on release when the connect initialised it.
class WmiConnection {
public:
    WmiConnection(platform::WinHost& host, ComRef services, bool com_initialized)
        : host_(&host), services_(std::move(services)), com_initialized_(com_initialized) {}
    ~WmiConnection();
    WmiConnection(WmiConnection&& other) noexcept
        : host_(other.host_), services_(std::move(other.services_)),
          com_initialized_(std::exchange(other.com_initialized_, false)) {}
    WmiConnection& operator=(WmiConnection&&) = delete;
    WmiConnection(const WmiConnection&) = delete;

    platform::ComObject services() const { return services_.get(); }
    bool com_initialized() const { return com_initialized_; }
    platform::WinHost& host() const { return *host_; }

private:
    platform::WinHost* host_;
    ComRef services_;
    bool com_initialized_;
};

Result<WmiConnection> connect_wmi_namespace(platform::WinHost& host, std::string_view ns);

// Reads the named properties of one WMI object into typed values. Empty and null values read as absent;
// uint16 and uint32 come as 32-bit integers, uint64 as decimal text.
class WmiObjectReader {
public:
    WmiObjectReader(platform::WinHost& host, platform::ComObject object) : host_(host), object_(object) {}
    Result<std::optional<std::uint16_t>> u16(std::string_view name);
    Result<std::optional<std::uint32_t>> u32(std::string_view name);
    Result<std::optional<std::uint64_t>> u64(std::string_view name);
    Result<std::optional<bool>> boolean(std::string_view name);
    Result<std::optional<std::string>> text(std::string_view name);
    Result<std::optional<std::vector<std::string>>> texts(std::string_view name);

private:
    Result<platform::Variant> get(std::string_view name);
    platform::WinHost& host_;
    platform::ComObject object_;
};

// Decoders of the three record kinds (errors carry the decoder's description, invalid data).
Result<DiskRecord> decode_disk_record(WmiObjectReader& reader);
Result<Partition> decode_partition(WmiObjectReader& reader);
Result<PageFile> decode_page_file(WmiObjectReader& reader);

Result<std::vector<DiskRecord>> query_disk_records(const WmiConnection& connection);
Result<std::vector<Partition>> query_partitions(const WmiConnection& connection);
Result<std::vector<PageFile>> query_page_files(const WmiConnection& connection);

Result<StorageSnapshot> query_windows_storage(platform::WinHost& host);

// The disks the executable's volume lies on, through its open file; absent when that cannot be proved.
std::optional<std::vector<std::uint32_t>> resolve_executable_disks(platform::WinHost& host,
                                                                   std::string_view executable_path);

// Kind of a failed COM or WMI call by its code.
ErrorKind storage_hresult_kind(platform::HResult hr);
// "Windows storage API: {message} (HRESULT 0x{:08X})".
Error storage_hresult_error(platform::WinHost& host, platform::HResult hr);
// "Windows storage API: {}" of kind other.
Error storage_api_error(std::string_view description);

}  // namespace korvu::storage
