#pragma once

// A folder that takes no new files but whose files may still be written,
// for the tests of the in-place last resort under wine.

#include <windows.h>

#include <filesystem>
#include <string>

#include "bmp_writer.h"
#include "scratch_dir.h"
#include "windows_child.h"

namespace kolmu_impl::test {

namespace fs = std::filesystem;

// Under wine, a folder that refuses new files with access denied while its
// files may still be written: the Linux immutable flag on it, set by chattr
// run as the Unix program it is. Wine gives no handle to wait on for a Unix
// program, so chattr runs under sh, which then leaves its exit status in a
// file beside the folder; the test waits for that file, then for the folder
// to refuse a new file, however long either takes on a busy machine (the
// test's time limit stands behind both). Where chattr cannot set the flag
// (not root, or a file system without it) the reason is kept, and every
// case that needs the flag skips with it.
class LockedFolder {
 public:
  explicit LockedFolder(const fs::path& folder) : folder_(folder.wstring()) {
    static std::string unavailable;
    if (!unavailable.empty()) {
      reason_ = unavailable;
      return;
    }
    reason_ = start(L"+i");
    if (reason_.empty()) {
      wait_until(true);
      locked_ = true;
    }
    unavailable = reason_;
  }
  ~LockedFolder() {
    if (locked_ && start(L"-i").empty()) wait_until(false);
  }
  LockedFolder(const LockedFolder&) = delete;
  LockedFolder& operator=(const LockedFolder&) = delete;
  bool locked() const { return locked_; }
  // Why the folder could not be locked, when it was not.
  const std::string& reason() const { return reason_; }

 private:
  // Runs chattr with `flag` on the folder and waits for its exit status;
  // returns what went wrong, or nothing.
  std::string start(const wchar_t* flag) const {
    const HMODULE kernel = GetModuleHandleA("kernel32.dll");
    using UnixName = char*(CDECL*)(const wchar_t*);
    using DosName = wchar_t*(CDECL*)(const char*);
    const auto unix_name = reinterpret_cast<UnixName>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_unix_file_name")));
    const auto dos_name = reinterpret_cast<DosName>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_dos_file_name")));
    if (unix_name == nullptr || dos_name == nullptr) return "not under wine, which runs chattr";
    const std::wstring status = folder_ + L".status";
    DeleteFileW(status.c_str());
    char* unix_folder = unix_name(folder_.c_str());
    char* unix_status = unix_name(status.c_str());
    wchar_t* shell = dos_name("/bin/sh");
    std::string problem;
    if (unix_folder == nullptr || unix_status == nullptr || shell == nullptr) {
      problem = "no Unix path for the folder or /bin/sh";
    } else {
      // Written under another name and renamed, so that the status is
      // never seen half-written.
      const std::string script = std::string("chattr ") + (flag[0] == L'+' ? "+i" : "-i") + " '" +
                                 unix_folder + "' 2>/dev/null; echo $? >'" + unix_status + ".part' && mv '" +
                                 unix_status + ".part' '" + unix_status + "'";
      std::wstring command = L"sh -c \"" + fs::path(script).wstring() + L"\"";
      STARTUPINFOW startup{};
      startup.cb = sizeof startup;
      PROCESS_INFORMATION process{};
      if (!start_child([&] {
            return CreateProcessW(shell, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                  &startup, &process);
          })) {
        problem = "cannot start /bin/sh: " + std::to_string(GetLastError());
      } else {
        if (process.hProcess != nullptr) CloseHandle(process.hProcess);
        if (process.hThread != nullptr) CloseHandle(process.hThread);
        Bytes code;
        while ((code = read_file(fs::path(status))).empty()) Sleep(10);
        if (std::string(code.begin(), code.end()) != "0\n")
          problem = "chattr " + fs::path(flag).string() + " failed (needs root, and a file system with the immutable flag)";
      }
    }
    DeleteFileW(status.c_str());
    HeapFree(GetProcessHeap(), 0, unix_folder);
    HeapFree(GetProcessHeap(), 0, unix_status);
    HeapFree(GetProcessHeap(), 0, shell);
    return problem;
  }
  bool refuses_new_files() const {
    HANDLE probe = CreateFileW((folder_ + L"\\probe").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (probe == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_ACCESS_DENIED;
    CloseHandle(probe);
    return false;
  }
  void wait_until(bool refusing) const {
    while (refuses_new_files() != refusing) Sleep(10);
  }
  std::wstring folder_;
  std::string reason_;
  bool locked_ = false;
};

}  // namespace kolmu_impl::test
