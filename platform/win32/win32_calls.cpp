// The real Win32 calls behind platform/win32/win32_calls.h. Keep this file
// free of anything else: a test that replaces these definitions must replace
// all that the file holds, or the link fails on a duplicate.

#include "win32_calls.h"

#include <new>

namespace kolmu_impl::platform::win {

DWORD get_current_directory(DWORD size, wchar_t* path) noexcept {
  return ::GetCurrentDirectoryW(size, path);
}

DWORD get_full_path_name(const wchar_t* name, DWORD size, wchar_t* path) noexcept {
  return ::GetFullPathNameW(name, size, path, nullptr);
}

int widen_name(const char* name, wchar_t* wide, int count) noexcept {
  return ::MultiByteToWideChar(::AreFileApisANSI() ? CP_ACP : CP_OEMCP, MB_ERR_INVALID_CHARS, name,
                               -1, wide, count);
}

HANDLE create_file(const wchar_t* path, DWORD access, DWORD share, DWORD disposition,
                   DWORD flags) noexcept {
  return ::CreateFileW(path, access, share, nullptr, disposition, flags, nullptr);
}

DWORD get_file_type(HANDLE file) noexcept { return ::GetFileType(file); }

BOOL get_file_information(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) noexcept {
  return ::GetFileInformationByHandle(file, info);
}

BOOL get_file_size(HANDLE file, LARGE_INTEGER* size) noexcept { return ::GetFileSizeEx(file, size); }

BOOL read_file(HANDLE file, void* bytes, DWORD count, DWORD* got, OVERLAPPED* at) noexcept {
  return ::ReadFile(file, bytes, count, got, at);
}

BOOL write_file(HANDLE file, const void* bytes, DWORD count, DWORD* put, OVERLAPPED* at) noexcept {
  return ::WriteFile(file, bytes, count, put, at);
}

namespace {

// A function of kernel32 that XP lacks. kernel32 is mapped in every
// process, so asking it loads nothing. Kept once found (a plain pointer
// swap, not a function-local static, which would bring in the runtime's
// guard for it): the look-up would otherwise stand between the temporary's
// creation and its mark for deletion. Null, with ERROR_CALL_NOT_IMPLEMENTED,
// where it is not there.
void* kernel_function(void* volatile& found, const char* name) noexcept {
  void* address = found;
  if (address == nullptr) {
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    address = kernel == nullptr ? nullptr : reinterpret_cast<void*>(::GetProcAddress(kernel, name));
    if (address != nullptr) ::InterlockedExchangePointer(&found, address);
  }
  if (address == nullptr) ::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return address;
}

}  // namespace

BOOL set_file_information(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, void* info,
                          DWORD size) noexcept {
  using Call = BOOL(WINAPI*)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, void*, DWORD);
  static void* volatile found = nullptr;
  void* const address = kernel_function(found, "SetFileInformationByHandle");
  return address != nullptr && reinterpret_cast<Call>(address)(file, kind, info, size);
}

namespace {

BOOL get_information(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, void* info, DWORD size) noexcept {
  using Call = BOOL(WINAPI*)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, void*, DWORD);
  static void* volatile found = nullptr;
  void* const address = kernel_function(found, "GetFileInformationByHandleEx");
  return address != nullptr && reinterpret_cast<Call>(address)(file, kind, info, size);
}

}  // namespace

BOOL get_file_name(HANDLE file, FILE_NAME_INFO* info, DWORD size) noexcept {
  return get_information(file, FileNameInfo, info, size);
}

BOOL get_attributes(HANDLE file, FILE_ATTRIBUTE_TAG_INFO* info) noexcept {
  return get_information(file, FileAttributeTagInfo, info, sizeof *info);
}

BOOL get_file_index(HANDLE file, ULONGLONG* index) noexcept {
  // NtQueryInformationFile's own shapes: winternl.h names none of the
  // classes but the first.
  struct IoStatus {
    union {
      LONG status;
      void* pointer;
    };
    ULONG_PTR information;
  };
  using Call = LONG(WINAPI*)(HANDLE, IoStatus*, void*, ULONG, int);
  constexpr int file_internal_information = 6;
  static void* volatile found = nullptr;
  void* address = found;
  if (address == nullptr) {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    address = ntdll == nullptr ? nullptr
                               : reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQueryInformationFile"));
    if (address == nullptr) {
      ::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
      return FALSE;
    }
    ::InterlockedExchangePointer(&found, address);
  }
  IoStatus status{};
  LARGE_INTEGER number{};
  const LONG answer = reinterpret_cast<Call>(address)(file, &status, &number, sizeof number,
                                                      file_internal_information);
  if (answer < 0) {
    // STATUS_INVALID_INFO_CLASS, STATUS_NOT_IMPLEMENTED, STATUS_INVALID_PARAMETER,
    // STATUS_NOT_SUPPORTED: no such answer here; anything else is a failure.
    const auto code = static_cast<unsigned long>(answer);
    const bool lacking = code == 0xC0000003ul || code == 0xC0000002ul || code == 0xC000000Dul ||
                         code == 0xC00000BBul;
    ::SetLastError(lacking ? ERROR_NOT_SUPPORTED : ERROR_GEN_FAILURE);
    return FALSE;
  }
  *index = static_cast<ULONGLONG>(number.QuadPart);
  return TRUE;
}

BOOL set_file_pointer(HANDLE file, LONGLONG distance, LONGLONG* now, DWORD method) noexcept {
  LARGE_INTEGER by{};
  by.QuadPart = distance;
  LARGE_INTEGER at{};
  const BOOL moved = ::SetFilePointerEx(file, by, &at, method);
  if (moved && now != nullptr) *now = at.QuadPart;
  return moved;
}

BOOL set_end_of_file(HANDLE file) noexcept { return ::SetEndOfFile(file); }

BOOL close_handle(HANDLE file) noexcept { return ::CloseHandle(file); }

BOOL delete_file(const wchar_t* path) noexcept { return ::DeleteFileW(path); }

BOOL move_file(const wchar_t* from, const wchar_t* to, bool replace) noexcept {
  // Never MOVEFILE_COPY_ALLOWED: a copy would not replace in one step.
  return ::MoveFileExW(from, to, replace ? MOVEFILE_REPLACE_EXISTING : 0);
}

DWORD tick_count() noexcept { return ::GetTickCount(); }

void pause() noexcept {
  ::SwitchToThread();
  ::Sleep(1);
}

unsigned long long clock_bits() noexcept {
  LARGE_INTEGER now{};
  ::QueryPerformanceCounter(&now);
  return static_cast<unsigned long long>(now.QuadPart) ^
         static_cast<unsigned long long>(::GetCurrentProcessId()) << 40 ^
         static_cast<unsigned long long>(::GetCurrentThreadId()) << 20;
}

unsigned char* allocate(std::size_t length) noexcept {
  return new (std::nothrow) unsigned char[length > 0 ? length : 1];
}

void release(unsigned char* bytes) noexcept { delete[] bytes; }

}  // namespace kolmu_impl::platform::win
