#pragma once

// A folder that takes no new files but whose files may still be written,
// for the tests of the in-place last resort under wine.

#include <windows.h>

#include <filesystem>
#include <string>

#include "windows_unix_shell.h"

namespace kolmu_impl::test {

namespace fs = std::filesystem;

// Under wine, a folder that refuses new files with access denied while its
// files may still be written: the Linux immutable flag on it, set by chattr
// run as the Unix program it is (run_unix_shell). The test then waits for
// the folder to refuse a new file, however long that takes on a busy
// machine (the test's time limit stands behind it). Where chattr cannot set the flag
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
  // Sets or clears the flag with chattr; returns what went wrong, or nothing.
  std::string start(const wchar_t* flag) const {
    const bool set = flag[0] == L'+';
    return run_unix_shell(folder_, set ? "chattr +i {}" : "chattr -i {}",
                          std::string("chattr ") + (set ? "+i" : "-i") +
                              " failed (needs root, and a file system with the immutable flag)");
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
