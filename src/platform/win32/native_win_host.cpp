#include "platform/win32/native_win_host.hpp"

#include <cstring>
#include <vector>

#include "platform/process_host.hpp"
#include "platform/win32/win32_api.hpp"

namespace korvu::platform::win32 {
namespace {

// GUID_DEVINTERFACE_DISK and GUID_DEVINTERFACE_USB_HUB, as documented; spelled out here rather than
// instantiated from the headers, which would define every GUID of <winioctl.h> a second time.
constexpr GUID kDiskInterface = {0x53f56307, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}};
constexpr GUID kUsbHubInterface = {0xf18a0e88, 0xc30c, 0x11d0, {0x88, 0x15, 0x00, 0xa0, 0xc9, 0x06, 0xbe, 0xd8}};
constexpr NTSTATUS kStatusPending = 0x00000103;

const GUID& interface_guid(DeviceInterfaceClass cls) {
    return cls == DeviceInterfaceClass::disk ? kDiskInterface : kUsbHubInterface;
}

template <class T>
T* as(std::uint64_t id) {
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(id));
}
template <class T>
std::uint64_t id_of(T* p) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
}
HANDLE handle(Handle h) { return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(h)); }
Handle handle_id(HANDLE h) { return static_cast<Handle>(reinterpret_cast<std::uintptr_t>(h)); }
HDEVINFO devinfo(DevInfoSet set) { return reinterpret_cast<HDEVINFO>(static_cast<std::uintptr_t>(set)); }

// NUL-terminated copies for the calls that take C strings.
std::wstring z(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

// A BSTR for the duration of one call.
class Bstr {
public:
    explicit Bstr(std::u16string_view text)
        : p_(::SysAllocStringLen(wide(text.data()), static_cast<UINT>(text.size()))) {}
    ~Bstr() { ::SysFreeString(p_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR get() const { return p_; }
    bool ok() const { return p_ != nullptr; }

private:
    BSTR p_;
};

std::u16string from_bstr(BSTR b) {
    if (!b) return {};
    return std::u16string(reinterpret_cast<const char16_t*>(b), ::SysStringLen(b));
}

// Which interface one device-interface id stands for: enumerating again by class and index gives Windows'
// SP_DEVICE_INTERFACE_DATA back, so nothing needs keeping between the calls.
std::uint64_t interface_id(DeviceInterfaceClass cls, std::uint32_t index) {
    return (static_cast<std::uint64_t>(cls) << 32) | (static_cast<std::uint64_t>(index) + 1);
}

}  // namespace

Variant variant_from_native(const void* native_variant) {
    const VARIANT& v = *static_cast<const VARIANT*>(native_variant);
    Variant out;
    out.vt = v.vt;
    switch (v.vt) {
        case VT_I2: out.integer = v.iVal; break;
        case VT_I4: out.integer = v.lVal; break;
        case VT_R8: out.real = v.dblVal; break;
        case VT_BSTR: out.text = from_bstr(v.bstrVal); break;
        case VT_BOOL: out.boolean = v.boolVal != VARIANT_FALSE; break;
        case VT_UI1: out.integer = v.bVal; break;
        case VT_UI2: out.integer = v.uiVal; break;
        case VT_UI4: out.integer = v.ulVal; break;
        case VT_I8: out.integer = v.llVal; break;
        case VT_UI8: out.integer = static_cast<std::int64_t>(v.ullVal); break;
        case VT_ARRAY | VT_BSTR: {
            SAFEARRAY* array = v.parray;
            LONG low = 0, high = -1;
            if (!array || ::SafeArrayGetDim(array) != 1 || FAILED(::SafeArrayGetLBound(array, 1, &low)) ||
                FAILED(::SafeArrayGetUBound(array, 1, &high)))
                break;
            BSTR* items = nullptr;
            if (FAILED(::SafeArrayAccessData(array, reinterpret_cast<void**>(&items)))) break;
            for (LONG i = 0; i <= high - low; ++i) out.texts.push_back(from_bstr(items[i]));
            ::SafeArrayUnaccessData(array);
            break;
        }
        default: break;
    }
    return out;
}

HResult NativeWinHost::co_initialize_ex(std::uint32_t coinit) { return ::CoInitializeEx(nullptr, coinit); }
void NativeWinHost::co_uninitialize() { ::CoUninitialize(); }

HResult NativeWinHost::co_initialize_security(std::int32_t authn_services, std::uint32_t authn_level,
                                              std::uint32_t imp_level, std::uint32_t capabilities) {
    return ::CoInitializeSecurity(nullptr, authn_services, nullptr, nullptr, authn_level, imp_level, nullptr,
                                  capabilities, nullptr);
}

HResult NativeWinHost::co_create_instance(ComClass, std::uint32_t clsctx, ComInterface, ComObject* out) {
    // The only class and interface the layer asks for: the WMI locator.
    IWbemLocator* locator = nullptr;
    HResult hr = ::CoCreateInstance(CLSID_WbemLocator, nullptr, clsctx, IID_IWbemLocator,
                                    reinterpret_cast<void**>(&locator));
    *out = SUCCEEDED(hr) ? id_of(locator) : 0;
    return hr;
}

HResult NativeWinHost::co_set_proxy_blanket(ComObject proxy, std::uint32_t authn_service, std::uint32_t authz_service,
                                            std::optional<std::u16string_view> principal, std::uint32_t authn_level,
                                            std::uint32_t imp_level, std::uint32_t capabilities) {
    std::wstring name = principal ? z(*principal) : std::wstring();
    return ::CoSetProxyBlanket(as<IUnknown>(proxy), authn_service, authz_service, principal ? name.data() : nullptr,
                               authn_level, imp_level, nullptr, capabilities);
}

void NativeWinHost::com_release(ComObject object) {
    if (object) as<IUnknown>(object)->Release();
}

HResult NativeWinHost::wbem_connect_server(ComObject locator, std::u16string_view resource,
                                           std::int32_t security_flags, ComObject* services) {
    *services = 0;
    Bstr name(resource);
    if (!name.ok()) return E_OUTOFMEMORY;
    IWbemServices* s = nullptr;
    HResult hr = as<IWbemLocator>(locator)->ConnectServer(name.get(), nullptr, nullptr, nullptr, security_flags,
                                                         nullptr, nullptr, &s);
    if (SUCCEEDED(hr)) *services = id_of(s);
    return hr;
}

HResult NativeWinHost::wbem_exec_query(ComObject services, std::u16string_view language, std::u16string_view query,
                                       std::int32_t flags, ComObject* enumerator) {
    *enumerator = 0;
    Bstr lang(language), text(query);
    if (!lang.ok() || !text.ok()) return E_OUTOFMEMORY;
    IEnumWbemClassObject* e = nullptr;
    HResult hr = as<IWbemServices>(services)->ExecQuery(lang.get(), text.get(), flags, nullptr, &e);
    if (SUCCEEDED(hr)) *enumerator = id_of(e);
    return hr;
}

HResult NativeWinHost::wbem_enum_next(ComObject enumerator, std::int32_t timeout_ms, std::span<ComObject> objects,
                                      std::uint32_t* returned) {
    std::vector<IWbemClassObject*> got(objects.size(), nullptr);
    ULONG n = 0;
    HResult hr = as<IEnumWbemClassObject>(enumerator)->Next(timeout_ms, static_cast<ULONG>(objects.size()),
                                                            got.data(), &n);
    for (std::size_t i = 0; i < objects.size(); ++i) objects[i] = id_of(got[i]);
    *returned = n;
    return hr;
}

HResult NativeWinHost::wbem_get(ComObject object, std::u16string_view name, Variant* value) {
    VARIANT v;
    ::VariantInit(&v);
    const std::wstring property = z(name);
    HResult hr = as<IWbemClassObject>(object)->Get(property.c_str(), 0, &v, nullptr, nullptr);
    if (SUCCEEDED(hr)) *value = variant_from_native(&v);
    ::VariantClear(&v);
    return hr;
}

Win32Error NativeWinHost::setup_di_get_class_devs(DeviceInterfaceClass cls, std::uint32_t flags, DevInfoSet* out) {
    HDEVINFO set = ::SetupDiGetClassDevsW(&interface_guid(cls), nullptr, nullptr, flags);
    if (set == INVALID_HANDLE_VALUE) {
        *out = 0;
        return ::GetLastError();
    }
    *out = id_of(set);
    return error_success;
}

Win32Error NativeWinHost::setup_di_enum_device_interfaces(DevInfoSet set, DeviceInterfaceClass cls,
                                                          std::uint32_t index, DeviceInterfaceData* out) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!::SetupDiEnumDeviceInterfaces(devinfo(set), nullptr, &interface_guid(cls), index, &data))
        return ::GetLastError();
    out->id = interface_id(cls, index);
    return error_success;
}

Win32Error NativeWinHost::setup_di_get_device_interface_detail(DevInfoSet set, const DeviceInterfaceData& iface,
                                                               std::span<std::uint8_t> buffer,
                                                               std::uint32_t* required_size, DevInst* devinst) {
    if (iface.id == 0) return error_invalid_parameter;
    const auto cls = static_cast<DeviceInterfaceClass>(iface.id >> 32);
    const auto index = static_cast<DWORD>((iface.id & 0xFFFFFFFFu) - 1);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!::SetupDiEnumDeviceInterfaces(devinfo(set), nullptr, &interface_guid(cls), index, &data))
        return ::GetLastError();
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    DWORD required = 0;
    // The caller's bytes (cbSize first) go through a buffer aligned as the structure must be.
    std::vector<DWORD> aligned((buffer.size() + sizeof(DWORD) - 1) / sizeof(DWORD));
    if (!buffer.empty()) std::memcpy(aligned.data(), buffer.data(), buffer.size());
    auto* detail = buffer.empty() ? nullptr : reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(aligned.data());
    const BOOL ok = ::SetupDiGetDeviceInterfaceDetailW(devinfo(set), &data, detail, static_cast<DWORD>(buffer.size()),
                                                       &required, devinst ? &info : nullptr);
    const DWORD code = ok ? ERROR_SUCCESS : ::GetLastError();
    if (!buffer.empty()) std::memcpy(buffer.data(), aligned.data(), buffer.size());
    if (required_size) *required_size = required;
    if (ok && devinst) *devinst = info.DevInst;
    return code;
}

Win32Error NativeWinHost::setup_di_destroy_device_info_list(DevInfoSet set) {
    return ::SetupDiDestroyDeviceInfoList(devinfo(set)) ? error_success : ::GetLastError();
}

ConfigRet NativeWinHost::cm_get_parent(DevInst* parent, DevInst node, std::uint32_t flags) {
    DEVINST p = 0;
    CONFIGRET r = ::CM_Get_Parent(&p, node, flags);
    *parent = p;
    return r;
}

ConfigRet NativeWinHost::cm_get_device_id(DevInst node, std::span<char16_t> buffer, std::uint32_t flags) {
    return ::CM_Get_Device_IDW(node, wide(buffer.data()), static_cast<ULONG>(buffer.size()), flags);
}

ConfigRet NativeWinHost::cm_get_devnode_registry_property(DevInst node, std::uint32_t property,
                                                          std::uint32_t* reg_type, std::span<std::uint8_t> buffer,
                                                          std::uint32_t* length, std::uint32_t flags) {
    ULONG type = 0;
    ULONG size = *length;
    CONFIGRET r = ::CM_Get_DevNode_Registry_PropertyW(node, property, &type, buffer.empty() ? nullptr : buffer.data(),
                                                      &size, flags);
    if (reg_type) *reg_type = type;
    *length = size;
    return r;
}

Win32Error NativeWinHost::create_file(std::u16string_view path, std::uint32_t access, std::uint32_t share,
                                      std::uint32_t disposition, std::uint32_t flags_and_attributes, Handle* out) {
    const std::wstring name = z(path);
    HANDLE h = ::CreateFileW(name.c_str(), access, share, nullptr, disposition, flags_and_attributes, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *out = invalid_handle;
        return ::GetLastError();
    }
    *out = handle_id(h);
    return error_success;
}

Win32Error NativeWinHost::close_handle(Handle h) { return ::CloseHandle(handle(h)) ? error_success : ::GetLastError(); }

Win32Error NativeWinHost::device_io_control(Handle h, std::uint32_t code, std::span<const std::uint8_t> in,
                                            std::span<std::uint8_t> out, std::uint32_t* returned) {
    DWORD n = 0;
    const BOOL ok = ::DeviceIoControl(handle(h), code, in.empty() ? nullptr : const_cast<std::uint8_t*>(in.data()),
                                      static_cast<DWORD>(in.size()), out.empty() ? nullptr : out.data(),
                                      static_cast<DWORD>(out.size()), &n, nullptr);
    const DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
    *returned = n;
    return error;
}

Win32Error NativeWinHost::set_file_pointer_ex(Handle h, std::int64_t distance, std::uint32_t method,
                                              std::int64_t* new_position) {
    LARGE_INTEGER move{}, now{};
    move.QuadPart = distance;
    if (!::SetFilePointerEx(handle(h), move, &now, method)) return ::GetLastError();
    if (new_position) *new_position = now.QuadPart;
    return error_success;
}

// Device reads and writes go through the native calls, as the raw disk layer is specified against them; the
// handles are synchronous, so the call returns when the transfer is done.
Win32Error NativeWinHost::read_file(Handle h, std::span<std::uint8_t> buffer, std::uint32_t* read) {
    *read = 0;
    IO_STATUS_BLOCK io{};
    NTSTATUS status = NtReadFile(handle(h), nullptr, nullptr, nullptr, &io, buffer.data(),
                                 static_cast<ULONG>(buffer.size()), nullptr, nullptr);
    if (status == kStatusPending) {
        ::WaitForSingleObject(handle(h), INFINITE);
        status = io.Status;
    }
    if (status == status_end_of_file) return error_success;
    if (status < 0) return ::RtlNtStatusToDosError(status);
    *read = static_cast<std::uint32_t>(io.Information);
    return error_success;
}

Win32Error NativeWinHost::write_file(Handle h, std::span<const std::uint8_t> bytes, std::uint32_t* written) {
    *written = 0;
    IO_STATUS_BLOCK io{};
    NTSTATUS status = NtWriteFile(handle(h), nullptr, nullptr, nullptr, &io, const_cast<std::uint8_t*>(bytes.data()),
                                  static_cast<ULONG>(bytes.size()), nullptr, nullptr);
    if (status == kStatusPending) {
        ::WaitForSingleObject(handle(h), INFINITE);
        status = io.Status;
    }
    if (status < 0) return ::RtlNtStatusToDosError(status);
    *written = static_cast<std::uint32_t>(io.Information);
    return error_success;
}

Win32Error NativeWinHost::flush_file_buffers(Handle h) {
    return ::FlushFileBuffers(handle(h)) ? error_success : ::GetLastError();
}

Win32Error NativeWinHost::get_final_path_name_by_handle(Handle h, std::uint32_t flags, std::u16string* path) {
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD n = ::GetFinalPathNameByHandleW(handle(h), buffer.data(), static_cast<DWORD>(buffer.size()), flags);
        if (n == 0) return ::GetLastError();
        if (n < buffer.size()) {
            path->assign(buffer.data(), buffer.data() + n);
            return error_success;
        }
        buffer.resize(n + 1);  // n is the size needed, with the NUL
    }
    return error_insufficient_buffer;
}

Win32Error NativeWinHost::find_first_volume(std::span<char16_t> name, FindVolume* out) {
    HANDLE search = ::FindFirstVolumeW(wide(name.data()), static_cast<DWORD>(name.size()));
    if (search == INVALID_HANDLE_VALUE) {
        *out = 0;
        return ::GetLastError();
    }
    *out = id_of(search);
    return error_success;
}

Win32Error NativeWinHost::find_next_volume(FindVolume search, std::span<char16_t> name) {
    return ::FindNextVolumeW(handle(search), wide(name.data()), static_cast<DWORD>(name.size())) ? error_success
                                                                                                 : ::GetLastError();
}

Win32Error NativeWinHost::find_volume_close(FindVolume search) {
    return ::FindVolumeClose(handle(search)) ? error_success : ::GetLastError();
}

Handle NativeWinHost::create_event(std::optional<std::u16string_view> name, bool manual_reset, bool initial_state) {
    const std::wstring text = name ? z(*name) : std::wstring();
    HANDLE h = ::CreateEventW(nullptr, manual_reset, initial_state, name ? text.c_str() : nullptr);
    // Whether the event existed is the last error; nothing after the call may change it.
    const DWORD error = ::GetLastError();
    ::SetLastError(error);
    return h ? handle_id(h) : invalid_handle;
}

void NativeWinHost::set_last_error(Win32Error code) { ::SetLastError(code); }
Win32Error NativeWinHost::get_last_error() { return ::GetLastError(); }

Win32Error NativeWinHost::get_module_file_name(std::u16string* path) {
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (int attempt = 0; attempt < 6; ++attempt) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return ::GetLastError();
        if (n < buffer.size()) {
            path->assign(buffer.data(), buffer.data() + n);
            return error_success;
        }
        buffer.resize(buffer.size() * 4);  // truncated: the name fills the whole buffer
    }
    return error_insufficient_buffer;
}

Win32Error NativeWinHost::open_process_token(std::uint32_t access, Handle* token) {
    HANDLE h = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), access, &h)) {
        *token = invalid_handle;
        return ::GetLastError();
    }
    *token = handle_id(h);
    return error_success;
}

Win32Error NativeWinHost::get_token_information(Handle token, std::uint32_t info_class, std::span<std::uint8_t> buffer,
                                                std::uint32_t* returned) {
    DWORD n = 0;
    const BOOL ok = ::GetTokenInformation(handle(token), static_cast<TOKEN_INFORMATION_CLASS>(info_class),
                                          buffer.empty() ? nullptr : buffer.data(), static_cast<DWORD>(buffer.size()),
                                          &n);
    const DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
    *returned = n;
    return error;
}

std::uint32_t NativeWinHost::set_thread_execution_state(std::uint32_t flags) {
    return ::SetThreadExecutionState(static_cast<EXECUTION_STATE>(flags));
}

std::u16string NativeWinHost::format_message(std::uint32_t code) {
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::u16string text;
    if (n && buffer) text.assign(buffer, buffer + n);
    if (buffer) ::LocalFree(buffer);
    return text;
}

const Clock& NativeWinHost::clock() { return system_clock(); }

}  // namespace korvu::platform::win32

namespace korvu::platform {

WinHost& process_win_host() {
    static win32::NativeWinHost host;
    return host;
}

std::unique_ptr<WinHost> make_process_win_host() { return std::make_unique<win32::NativeWinHost>(); }

}  // namespace korvu::platform
