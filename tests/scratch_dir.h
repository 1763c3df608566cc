#pragma once

// A directory of a test's own, made current while it runs, and the test's
// own reads and writes of the files in it.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "bmp_writer.h"

namespace kolmu_impl::test {

inline void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Names in `folder` other than `keep`.
inline std::vector<std::string> others_in(const std::filesystem::path& folder,
                                          const std::vector<std::string>& keep) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    bool kept = false;
    for (const auto& k : keep) kept = kept || k == name;
    if (!kept) found.push_back(name);
  }
  return found;
}

// A fresh, empty directory made current for the life of the object; the
// previous current directory is restored and the new one removed after.
// It is made in the system's temporary folder, or in `parent`.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag, const std::filesystem::path& parent = {})
      : previous_(std::filesystem::current_path()) {
    std::random_device random;
    const std::filesystem::path in = parent.empty() ? std::filesystem::temp_directory_path() : parent;
    do {
      path_ = in / ("kolmu-test-" + tag + "-" + std::to_string(random()));
    } while (!std::filesystem::create_directory(path_));
    std::filesystem::current_path(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

  // Names in the directory other than `keep`.
  std::vector<std::string> others(const std::vector<std::string>& keep) const {
    return others_in(path_, keep);
  }

 private:
  std::filesystem::path previous_;
  std::filesystem::path path_;
};

}  // namespace kolmu_impl::test
