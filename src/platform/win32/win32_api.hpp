#pragma once

// The Windows headers the native back end uses, and the few items MinGW-w64's headers lack, declared from
// Microsoft's public documentation. Only code under platform/win32 includes this.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <bcrypt.h>
#include <cfgmgr32.h>
#include <objbase.h>
#include <setupapi.h>
#include <shellapi.h>
#include <wbemcli.h>
#include <winioctl.h>
#include <winternl.h>

#include <cstddef>

#include "platform/win_host.hpp"

#ifndef ERROR_NO_SUCH_DEVICE
#define ERROR_NO_SUCH_DEVICE 433L
#endif

#ifndef IOCTL_DISK_GET_DISK_ATTRIBUTES
#define IOCTL_DISK_GET_DISK_ATTRIBUTES CTL_CODE(IOCTL_DISK_BASE, 0x003c, METHOD_BUFFERED, FILE_ANY_ACCESS)
#endif
#ifndef IOCTL_DISK_SET_DISK_ATTRIBUTES
#define IOCTL_DISK_SET_DISK_ATTRIBUTES \
    CTL_CODE(IOCTL_DISK_BASE, 0x003d, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#endif
#ifndef DISK_ATTRIBUTE_OFFLINE
#define DISK_ATTRIBUTE_OFFLINE 0x0000000000000001ULL
#define DISK_ATTRIBUTE_READ_ONLY 0x0000000000000002ULL
#endif

namespace korvu::platform::win32 {

// GET_DISK_ATTRIBUTES and SET_DISK_ATTRIBUTES (ntdddisk.h).
struct GetDiskAttributes {
    DWORD Version;
    DWORD Reserved1;
    DWORDLONG Attributes;
};
struct SetDiskAttributes {
    DWORD Version;
    BOOLEAN Persist;
    BOOLEAN Reserved1[3];
    DWORDLONG Attributes;
    DWORDLONG AttributesMask;
    DWORD Reserved2[4];
};

// The storage layer builds these structures as bytes; its sizes and codes must be Windows' own.
static_assert(sizeof(GetDiskAttributes) == get_disk_attributes_size);
static_assert(sizeof(SetDiskAttributes) == set_disk_attributes_size);
static_assert(IOCTL_DISK_GET_DISK_ATTRIBUTES == ioctl_disk_get_disk_attributes);
static_assert(IOCTL_DISK_SET_DISK_ATTRIBUTES == ioctl_disk_set_disk_attributes);
static_assert(IOCTL_STORAGE_GET_DEVICE_NUMBER == ioctl_storage_get_device_number);
static_assert(IOCTL_STORAGE_QUERY_PROPERTY == ioctl_storage_query_property);
static_assert(IOCTL_DISK_GET_LENGTH_INFO == ioctl_disk_get_length_info);
static_assert(IOCTL_DISK_GET_DRIVE_GEOMETRY_EX == ioctl_disk_get_drive_geometry_ex);
static_assert(IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS == ioctl_volume_get_volume_disk_extents);
static_assert(FSCTL_LOCK_VOLUME == fsctl_lock_volume);
static_assert(FSCTL_UNLOCK_VOLUME == fsctl_unlock_volume);
static_assert(FSCTL_DISMOUNT_VOLUME == fsctl_dismount_volume);
static_assert(sizeof(STORAGE_DEVICE_NUMBER) == storage_device_number_size);
static_assert(sizeof(DISK_EXTENT) == disk_extent_size);
static_assert(DISK_ATTRIBUTE_OFFLINE == disk_attribute_offline);
static_assert(ERROR_NO_SUCH_DEVICE == error_no_such_device);
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) == sp_device_interface_detail_header);

// Native file I/O (ntifs.h), exported by ntdll.
extern "C" {
NTSTATUS NTAPI NtReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                          PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                          PULONG Key);
NTSTATUS NTAPI NtWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                           PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                           PULONG Key);
}
// FileDispositionInfoEx of FILE_INFO_BY_HANDLE_CLASS (Windows 10 1607), missing from MinGW-w64 10's enum.
inline constexpr FILE_INFO_BY_HANDLE_CLASS file_disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
// FileRenameInfoEx (Windows 10 1709) and its FILE_RENAME_INFO with the Flags member in place of
// ReplaceIfExists, which MinGW-w64 10 declares only for newer targets than ours.
inline constexpr FILE_INFO_BY_HANDLE_CLASS file_rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
struct FileRenameInfoEx {
    DWORD Flags;
    HANDLE RootDirectory;
    DWORD FileNameLength;
    WCHAR FileName[1];
};
static_assert(offsetof(FileRenameInfoEx, RootDirectory) == offsetof(FILE_RENAME_INFO, RootDirectory));
static_assert(offsetof(FileRenameInfoEx, FileName) == offsetof(FILE_RENAME_INFO, FileName));
inline constexpr NTSTATUS status_end_of_file = static_cast<NTSTATUS>(0xC0000011L);

// ProcessPrng (bcryptprimitives.dll) has no import library; SetThreadDescription and GetThreadDescription
// (kernel32, Windows 10 1607) are missing from older systems. All three are looked up at run time.
using ProcessPrngFn = BOOL(WINAPI*)(PBYTE data, SIZE_T size);
using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE thread, PCWSTR description);
using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE thread, PWSTR* description);

// Looks up an export of a system DLL (loaded from the system directory only); nullptr when it has none.
FARPROC system_export(const wchar_t* dll, const char* name);

template <class Fn>
Fn system_function(const wchar_t* dll, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(system_export(dll, name)));
}

// Wide text of our UTF-16 strings; Windows' WCHAR and char16_t are both 16-bit units.
inline const wchar_t* wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }
inline wchar_t* wide(char16_t* text) { return reinterpret_cast<wchar_t*>(text); }

// The system's text for a Win32 error, UTF-8, trailing line break and full stop removed; empty when none.
std::string error_text(DWORD code);
// An operating-system error: "{context}: {text} (os error {code})", kind by the code.
Error os_error(DWORD code, std::string_view context = {});

}  // namespace korvu::platform::win32
