#pragma once

// The Win32 calls that file_win32.cpp makes, each behind a plain function
// of the same shape. win32_calls.cpp defines them as the calls themselves
// and is what every build ships. The fault-injection tests link their own
// definitions instead (tests/win32_fault_calls.cpp): an object given to the
// linker directly wins over an archive member, so win32_calls.o is then
// never pulled in, and the shipped DLL is built exactly as without them.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>

namespace kolmu_impl::platform::win {

DWORD get_current_directory(DWORD size, wchar_t* path) noexcept;
DWORD get_full_path_name(const wchar_t* name, DWORD size, wchar_t* path) noexcept;
// The job's names, read in the code page CreateFileA would read them in.
int widen_name(const char* name, wchar_t* wide, int count) noexcept;

HANDLE create_file(const wchar_t* path, DWORD access, DWORD share, DWORD disposition,
                   DWORD flags) noexcept;
DWORD get_file_type(HANDLE file) noexcept;
BOOL get_file_information(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) noexcept;
BOOL get_file_size(HANDLE file, LARGE_INTEGER* size) noexcept;
BOOL read_file(HANDLE file, void* bytes, DWORD count, DWORD* got, OVERLAPPED* at) noexcept;
BOOL write_file(HANDLE file, const void* bytes, DWORD count, DWORD* put, OVERLAPPED* at) noexcept;
// SetFileInformationByHandle where the system has it (Vista and later);
// elsewhere FALSE with ERROR_CALL_NOT_IMPLEMENTED. Resolved at use: a
// static import would keep the DLL from loading on XP.
BOOL set_file_information(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, void* info,
                          DWORD size) noexcept;
// The path of an open file on its volume (FileNameInfo), where the system
// has GetFileInformationByHandleEx (Vista and later); elsewhere FALSE with
// ERROR_CALL_NOT_IMPLEMENTED. Resolved at use, as set_file_information is.
BOOL get_file_name(HANDLE file, FILE_NAME_INFO* info, DWORD size) noexcept;
// An open file's attributes (FileAttributeTagInfo), through
// GetFileInformationByHandleEx as get_file_name is.
BOOL get_attributes(HANDLE file, FILE_ATTRIBUTE_TAG_INFO* info) noexcept;
// An open file's index on its volume (FileInternalInformation, which
// GetFileInformationByHandle's nFileIndex is read from), asked through
// ntdll's NtQueryInformationFile, looked up at use as the calls above are:
// kernel32's calls that answer it (GetFileInformationByHandle, and
// FileIdInfo from Windows 8 on) ask the volume's serial too, under wine a
// round trip to mountmgr in another process.
// FALSE with ERROR_CALL_NOT_IMPLEMENTED where it is not there, with
// ERROR_NOT_SUPPORTED where the file system does not answer that class.
BOOL get_file_index(HANDLE file, ULONGLONG* index) noexcept;
BOOL set_file_pointer(HANDLE file, LONGLONG distance, LONGLONG* now, DWORD method) noexcept;
BOOL set_end_of_file(HANDLE file) noexcept;
BOOL close_handle(HANDLE file) noexcept;
BOOL delete_file(const wchar_t* path) noexcept;
BOOL move_file(const wchar_t* from, const wchar_t* to, bool replace) noexcept;

// Waiting for a reader of kolmu.bmp to let go.
DWORD tick_count() noexcept;
void pause() noexcept;

// What a temporary file's name is drawn from: no call here loads a DLL.
unsigned long long clock_bits() noexcept;

// The memory under a Window: null when it cannot be had, never throws.
unsigned char* allocate(std::size_t length) noexcept;
void release(unsigned char* bytes) noexcept;

}  // namespace kolmu_impl::platform::win
