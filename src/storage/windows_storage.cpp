#include "storage/windows_storage.hpp"

#include <algorithm>
#include <array>

#include "core/checked.hpp"
#include "platform/win_bytes.hpp"

namespace korvu::storage {

using namespace platform;

ComRef& ComRef::operator=(ComRef&& other) noexcept {
    if (this != &other) {
        reset();
        host_ = other.host_;
        object_ = std::exchange(other.object_, 0);
    }
    return *this;
}

void ComRef::reset() {
    if (object_ != 0 && host_) host_->com_release(object_);
    object_ = 0;
}

WmiConnection::~WmiConnection() {
    services_.reset();
    if (com_initialized_) host_->co_uninitialize();
}

ErrorKind storage_hresult_kind(HResult hr) {
    switch (hr_bits(hr)) {
        case 0x8001011Fu:  // RPC_E_TIMEOUT
        case 0x800705B4u:  // ERROR_TIMEOUT as an HRESULT
            return ErrorKind::timed_out;
        case 0x80041003u:  // WBEM_E_ACCESS_DENIED
        case 0x80070005u:  // E_ACCESSDENIED
            return ErrorKind::permission_denied;
        default:
            return ErrorKind::other;
    }
}

Error storage_hresult_error(WinHost& host, HResult hr) {
    std::string text = system_message_text(host, hr_bits(hr));
    if (text.empty()) text = "unknown error";
    return Error(storage_hresult_kind(hr), fmt::format("Windows storage API: {} (HRESULT 0x{:08X})", text, hr_bits(hr)));
}

Error storage_api_error(std::string_view description) {
    return Error(ErrorKind::other, fmt::format("Windows storage API: {}", description));
}

namespace {

// A call that reported success but handed back no object.
Error no_object_error(WinHost& host) { return storage_hresult_error(host, s_ok); }

}  // namespace

Result<WmiConnection> connect_wmi_namespace(WinHost& host, std::string_view ns) {
    HResult hr = host.co_initialize_ex(coinit_multithreaded);
    bool initialized = false;
    if (!hr_failed(hr)) {
        initialized = true;
    } else if (hr != rpc_e_changed_mode) {
        return fail(storage_hresult_error(host, hr));
    }
    // From here on a failure must undo the initialisation.
    bool connected = false;
    struct Undo {
        WinHost& host;
        bool& connected;
        bool initialized;
        ~Undo() {
            if (!connected && initialized) host.co_uninitialize();
        }
    } undo{host, connected, initialized};

    hr = host.co_initialize_security(rpc_c_authn_default, rpc_c_authn_level_default, rpc_c_imp_level_impersonate,
                                     eoac_none);
    if (hr_failed(hr) && hr != rpc_e_too_late) return fail(storage_hresult_error(host, hr));

    ComObject raw = 0;
    hr = host.co_create_instance(ComClass::wbem_locator, clsctx_inproc_server, ComInterface::wbem_locator, &raw);
    ComRef locator(host, raw);
    if (hr_failed(hr)) return fail(storage_hresult_error(host, hr));
    if (!locator) return fail(no_object_error(host));

    raw = 0;
    hr = host.wbem_connect_server(locator.get(), to_wide(ns), wbem_flag_connect_use_max_wait, &raw);
    ComRef services(host, raw);
    if (hr_failed(hr)) return fail(storage_hresult_error(host, hr));
    if (!services) return fail(no_object_error(host));

    hr = host.co_set_proxy_blanket(services.get(), rpc_c_authn_winnt, rpc_c_authz_none, std::nullopt,
                                   rpc_c_authn_level_pkt_privacy, rpc_c_imp_level_impersonate, eoac_none);
    if (hr_failed(hr)) return fail(storage_hresult_error(host, hr));

    connected = true;
    return Result<WmiConnection>(std::in_place, host, std::move(services), initialized);
}

Result<Variant> WmiObjectReader::get(std::string_view name) {
    Variant v;
    HResult hr = host_.wbem_get(object_, to_wide(name), &v);
    if (hr_failed(hr)) {
        return failf(ErrorKind::invalid_data, "property \"{}\" could not be read (HRESULT 0x{:08X})", name,
                     hr_bits(hr));
    }
    return v;
}

namespace {

bool absent(const Variant& v) {
    if (v.vt == vt_empty || v.vt == vt_null) return true;
    if (v.vt == vt_bstr) return v.text.empty();
    if (v.vt == (vt_array | vt_bstr)) return v.texts.empty();
    return false;
}

Unexpected type_error(std::string_view name, std::string_view type) {
    return failf(ErrorKind::invalid_data, "property \"{}\" is not {}", name, type);
}

std::optional<std::uint64_t> parse_decimal(std::u16string_view text) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t v = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') return std::nullopt;
        auto next = checked_mul(v, 10u);
        if (next) next = checked_add(*next, static_cast<unsigned>(c - u'0'));
        if (!next) return std::nullopt;
        v = *next;
    }
    return v;
}

// An unsigned integer of at most `max`: the 32-bit WMI form (VT_I4 carries uint32 bits), the other integer
// variants, or decimal text.
std::optional<std::uint64_t> unsigned_value(const Variant& v, std::uint64_t max) {
    std::optional<std::uint64_t> out;
    switch (v.vt) {
        case vt_i4:
            out = max > 0xFFFF ? static_cast<std::uint64_t>(static_cast<std::uint32_t>(v.integer))
                               : (v.integer < 0 ? std::optional<std::uint64_t>() : std::uint64_t(v.integer));
            break;
        case vt_i2:
        case vt_i8:
            if (v.integer >= 0) out = static_cast<std::uint64_t>(v.integer);
            break;
        case vt_ui1:
        case vt_ui2:
        case vt_ui4:
        case vt_ui8:
            out = static_cast<std::uint64_t>(v.integer);
            break;
        case vt_bstr:
            out = parse_decimal(v.text);
            break;
        default:
            break;
    }
    if (out && *out > max) return std::nullopt;
    return out;
}

}  // namespace

Result<std::optional<std::uint16_t>> WmiObjectReader::u16(std::string_view name) {
    Variant v = TRY(get(name));
    if (absent(v)) return std::optional<std::uint16_t>();
    auto n = unsigned_value(v, 0xFFFF);
    if (!n) return type_error(name, "an unsigned 16-bit integer");
    return std::optional<std::uint16_t>(static_cast<std::uint16_t>(*n));
}

Result<std::optional<std::uint32_t>> WmiObjectReader::u32(std::string_view name) {
    Variant v = TRY(get(name));
    if (absent(v)) return std::optional<std::uint32_t>();
    auto n = unsigned_value(v, 0xFFFFFFFFu);
    if (!n) return type_error(name, "an unsigned 32-bit integer");
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*n));
}

Result<std::optional<std::uint64_t>> WmiObjectReader::u64(std::string_view name) {
    Variant v = TRY(get(name));
    if (absent(v)) return std::optional<std::uint64_t>();
    auto n = unsigned_value(v, ~std::uint64_t{0});
    if (!n) return type_error(name, "an unsigned 64-bit integer");
    return n;
}

Result<std::optional<bool>> WmiObjectReader::boolean(std::string_view name) {
    Variant v = TRY(get(name));
    if (absent(v)) return std::optional<bool>();
    if (v.vt != vt_bool) return type_error(name, "a boolean");
    return std::optional<bool>(v.boolean);
}

Result<std::optional<std::string>> WmiObjectReader::text(std::string_view name) {
    Variant v = TRY(get(name));
    if (absent(v)) return std::optional<std::string>();
    if (v.vt != vt_bstr) return type_error(name, "a text");
    return std::optional<std::string>(from_wide(v.text));
}

Result<std::optional<std::vector<std::string>>> WmiObjectReader::texts(std::string_view name) {
    Variant v = TRY(get(name));
    if (absent(v)) return std::optional<std::vector<std::string>>();
    if (v.vt != (vt_array | vt_bstr)) return type_error(name, "a list of texts");
    std::vector<std::string> out;
    out.reserve(v.texts.size());
    for (const auto& t : v.texts) out.push_back(from_wide(t));
    return std::optional<std::vector<std::string>>(std::move(out));
}

namespace {

template <typename T>
Result<T> required(Result<std::optional<T>> value, std::string_view name) {
    auto v = TRY(std::move(value));
    if (!v) return failf(ErrorKind::invalid_data, "required property \"{}\" is missing", name);
    return *v;
}

}  // namespace

Result<DiskRecord> decode_disk_record(WmiObjectReader& r) {
    DiskRecord d;
    d.number = TRY(required(r.u32("Number"), "Number"));
    d.friendly_name = TRY(r.text("FriendlyName"));
    d.serial_number = TRY(r.text("SerialNumber"));
    d.bus_type = TRY(r.u16("BusType"));
    d.size = TRY(r.u64("Size"));
    d.logical_sector_size = TRY(r.u32("LogicalSectorSize"));
    d.is_boot = TRY(r.boolean("IsBoot"));
    d.is_system = TRY(r.boolean("IsSystem"));
    d.is_offline = TRY(r.boolean("IsOffline"));
    return d;
}

Result<Partition> decode_partition(WmiObjectReader& r) {
    Partition p;
    p.disk_number = TRY(required(r.u32("DiskNumber"), "DiskNumber"));
    p.access_paths = TRY(r.texts("AccessPaths"));
    return p;
}

Result<PageFile> decode_page_file(WmiObjectReader& r) {
    PageFile p;
    p.name = TRY(required(r.text("Name"), "Name"));
    return p;
}

namespace {

template <typename Record, typename Decode>
Result<std::vector<Record>> query_records(const WmiConnection& connection, std::u16string_view query, Decode decode) {
    WinHost& host = connection.host();
    ComObject raw = 0;
    HResult hr = host.wbem_exec_query(connection.services(), u"WQL", query,
                                      wbem_flag_return_immediately | wbem_flag_forward_only, &raw);
    ComRef enumerator(host, raw);
    if (hr_failed(hr)) return fail(storage_hresult_error(host, hr));
    if (!enumerator) return fail(no_object_error(host));

    std::vector<Record> records;
    const auto deadline = host.clock().monotonic() + wmi_query_deadline;
    for (;;) {
        if (host.clock().monotonic() >= deadline) return fail(ErrorKind::timed_out, "Windows storage query timed out");
        std::array<ComObject, 1> slot{};
        std::uint32_t returned = 0;
        hr = host.wbem_enum_next(enumerator.get(), static_cast<std::int32_t>(wmi_step_timeout.count()), slot,
                                 &returned);
        ComRef object(host, returned > 0 ? slot[0] : 0);
        if (hr == wbem_s_timedout && returned == 0) continue;
        if (hr_failed(hr)) return fail(storage_hresult_error(host, hr));
        if (returned == 0) break;
        if (records.size() >= max_wmi_records) return fail(ErrorKind::invalid_data, "Too many Windows storage records");
        if (!object) return fail(storage_api_error("missing WMI record"));
        WmiObjectReader reader(host, object.get());
        auto record = decode(reader);
        if (!record) return failf(ErrorKind::invalid_data, "Windows storage record: {}", record.error().message());
        records.push_back(std::move(*record));
    }
    return records;
}

}  // namespace

Result<std::vector<DiskRecord>> query_disk_records(const WmiConnection& connection) {
    return query_records<DiskRecord>(
        connection,
        u"SELECT Number,FriendlyName,SerialNumber,BusType,Size,LogicalSectorSize,IsBoot,IsSystem,IsOffline FROM "
        u"MSFT_Disk",
        decode_disk_record);
}

Result<std::vector<Partition>> query_partitions(const WmiConnection& connection) {
    return query_records<Partition>(connection, u"SELECT DiskNumber,AccessPaths FROM MSFT_Partition",
                                    decode_partition);
}

Result<std::vector<PageFile>> query_page_files(const WmiConnection& connection) {
    return query_records<PageFile>(connection, u"SELECT Name FROM Win32_PageFileUsage", decode_page_file);
}

namespace {

class HandleGuard {
public:
    HandleGuard(WinHost& host, Handle h) : host_(host), h_(h) {}
    ~HandleGuard() {
        if (h_ != invalid_handle) host_.close_handle(h_);
    }
    HandleGuard(const HandleGuard&) = delete;
    HandleGuard& operator=(const HandleGuard&) = delete;

private:
    WinHost& host_;
    Handle h_;
};

constexpr std::u16string_view volume_prefix = u"\\\\?\\Volume{";
constexpr std::size_t max_executable_extents = 4096;

}  // namespace

std::optional<std::vector<std::uint32_t>> resolve_executable_disks(WinHost& host, std::string_view executable_path) {
    Handle file = invalid_handle;
    if (host.create_file(to_wide(executable_path), 0, file_share_read | file_share_write | file_share_delete,
                         open_existing, 0, &file) != error_success ||
        file == invalid_handle) {
        return std::nullopt;
    }
    std::u16string final_path;
    {
        HandleGuard guard(host, file);
        if (host.get_final_path_name_by_handle(file, volume_name_guid, &final_path) != error_success) {
            return std::nullopt;
        }
    }
    // "\\?\Volume{guid}\rest": the volume device is everything before the backslash after the GUID.
    if (!final_path.starts_with(volume_prefix)) return std::nullopt;
    auto close = final_path.find(u"}\\", volume_prefix.size());
    if (close == std::u16string::npos) return std::nullopt;
    std::u16string volume = final_path.substr(0, close + 1);

    Handle vh = invalid_handle;
    if (host.create_file(volume, 0, file_share_read | file_share_write, open_existing, 0, &vh) != error_success ||
        vh == invalid_handle) {
        return std::nullopt;
    }
    HandleGuard guard(host, vh);
    std::size_t room = 16;
    for (;;) {
        std::vector<std::uint8_t> out(volume_disk_extents_header + room * disk_extent_size);
        std::uint32_t returned = 0;
        Win32Error e = host.device_io_control(vh, ioctl_volume_get_volume_disk_extents, {}, out, &returned);
        if (e == error_more_data && returned >= 4) {
            std::uint32_t count = get_u32le(out, 0);
            if (count <= room || count > max_executable_extents) return std::nullopt;
            room = count;
            continue;
        }
        if (e != error_success || returned < volume_disk_extents_header) return std::nullopt;
        std::uint32_t count = get_u32le(out, 0);
        if (count == 0 || count > room || returned < volume_disk_extents_header + count * disk_extent_size) {
            return std::nullopt;
        }
        std::vector<std::uint32_t> disks;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint32_t n = get_u32le(out, volume_disk_extents_header + i * disk_extent_size);
            if (std::find(disks.begin(), disks.end(), n) == disks.end()) disks.push_back(n);
        }
        return disks;
    }
}

Result<StorageSnapshot> query_windows_storage(WinHost& host) {
    StorageSnapshot snapshot;
    auto storage = TRY(connect_wmi_namespace(host, "ROOT\\Microsoft\\Windows\\Storage"));
    snapshot.disks = TRY(query_disk_records(storage));
    if (auto partitions = query_partitions(storage)) snapshot.partitions = std::move(*partitions);
    {
        auto cimv2 = connect_wmi_namespace(host, "ROOT\\CIMV2");
        if (cimv2) {
            if (auto page_files = query_page_files(*cimv2)) snapshot.page_files = std::move(*page_files);
        }
    }
    std::u16string exe;
    if (Win32Error e = host.get_module_file_name(&exe); e != error_success) return fail_win32(host, e);
    snapshot.executable_path = from_wide(exe);
    snapshot.executable_disks = resolve_executable_disks(host, snapshot.executable_path);
    return snapshot;
}

}  // namespace korvu::storage
