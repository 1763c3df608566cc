#pragma once

// A folder that takes no new files but whose files may still be written,
// for the tests of the in-place last resort under wine.

#include <windows.h>

#include <filesystem>
#include <string>

namespace kolmu_impl::test {

namespace fs = std::filesystem;

// Under wine, a folder that refuses new files with access denied while its
// files may still be written: the Linux immutable flag on it, set by chattr
// run as the Unix program it is (wine starts those too, though with no
// handle to wait on: the flag is taken to be set once the folder refuses a
// new file). It needs root and a file system with the flag; where there is
// none, the tests that need it skip.
class LockedFolder {
 public:
  explicit LockedFolder(const fs::path& folder) : folder_(folder.wstring()) {
    const HMODULE kernel = GetModuleHandleA("kernel32.dll");
    using UnixName = char*(CDECL*)(const wchar_t*);
    using DosName = wchar_t*(CDECL*)(const char*);
    const auto unix_name = reinterpret_cast<UnixName>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_unix_file_name")));
    const auto dos_name = reinterpret_cast<DosName>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_dos_file_name")));
    // Once the flag could not be set, later cases skip at once.
    static bool unavailable = false;
    if (unavailable || unix_name == nullptr || dos_name == nullptr) return;
    char* unix_folder = unix_name(folder_.c_str());
    wchar_t* program = dos_name("/usr/bin/chattr");
    if (unix_folder != nullptr && program != nullptr) {
      unix_folder_ = fs::path(unix_folder).wstring();
      program_ = program;
      started_ = chattr(L"+i");
      locked_ = started_ && wait_until(true);
      unavailable = !locked_;
    }
    HeapFree(GetProcessHeap(), 0, unix_folder);
    HeapFree(GetProcessHeap(), 0, program);
  }
  ~LockedFolder() {
    if (started_ && chattr(L"-i")) wait_until(false);
  }
  LockedFolder(const LockedFolder&) = delete;
  LockedFolder& operator=(const LockedFolder&) = delete;
  bool locked() const { return locked_; }

 private:
  bool chattr(const wchar_t* flag) const {
    std::wstring command = L"chattr " + std::wstring(flag) + L" \"" + unix_folder_ + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    return CreateProcessW(program_.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          nullptr, &startup, &process) != 0;
  }
  bool refuses_new_files() const {
    HANDLE probe = CreateFileW((folder_ + L"\\probe").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (probe == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_ACCESS_DENIED;
    CloseHandle(probe);
    return false;
  }
  bool wait_until(bool refusing) const {
    for (int i = 0; i < 200; ++i) {
      if (refuses_new_files() == refusing) return true;
      Sleep(10);
    }
    return false;
  }
  std::wstring folder_;
  std::wstring unix_folder_;
  std::wstring program_;
  bool started_ = false;
  bool locked_ = false;
};

}  // namespace kolmu_impl::test
