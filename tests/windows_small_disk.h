#pragma once

// A disk with little room, for the Windows tests of a full disk under wine.

#include <windows.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "windows_unix_shell.h"

namespace kolmu_impl::test {

// An empty folder `folder` with a tmpfs of `bytes` mounted on it for the
// life of the object, run as the Unix mount it is (run_unix_shell): a disk
// that is full once `bytes` are written to it. Where it cannot be mounted
// (not root, no tmpfs) the reason is kept for the case to skip with.
class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& folder, std::size_t bytes) : folder_(folder) {
    std::filesystem::create_directory(folder_);
    reason_ = run_unix_shell(folder_,
                             "mount -t tmpfs -o size=" + std::to_string(bytes) + " kolmu-test {}",
                             "mount -t tmpfs failed (needs root)");
    mounted_ = reason_.empty();
  }
  ~SmallDisk() {
    if (mounted_) run_unix_shell(folder_, "umount {}", "umount failed");
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }

 private:
  std::filesystem::path folder_;
  std::string reason_;
  bool mounted_ = false;
};

}  // namespace kolmu_impl::test
