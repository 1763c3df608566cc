#pragma once

// Two folders whose pairs share their names, and a host thread's step that
// flips the current directory between them: for jobs whose folder changes
// while they run. Windows only.

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bmp_writer.h"
#include "rules.h"
#include "scratch_dir.h"

namespace kolmu_impl::test {

// A LoopThread step that makes each of `folders` the process's current
// directory in turn, for about 100 microseconds each. The pause is spent
// busy, outside the process lock that a flip holds (and that the calls
// which read the current directory take), so that the jobs are not starved
// of it.
inline std::function<void()> flip_folders(std::vector<std::wstring> folders) {
  LARGE_INTEGER frequency{};
  QueryPerformanceFrequency(&frequency);
  const LONGLONG pause = frequency.QuadPart / 10000;
  return [folders = std::move(folders), pause] {
    for (const std::wstring& folder : folders) {
      SetCurrentDirectoryW(folder.c_str());
      LARGE_INTEGER now{}, until{};
      QueryPerformanceCounter(&until);
      until.QuadPart += pause;
      do QueryPerformanceCounter(&now);
      while (now.QuadPart < until.QuadPart);
    }
  };
}

// "one" and "two" in `parent`, each with a pair of its own, `side` pixels
// square, as a.bmp and b.bmp; an output that is neither folder's own mix
// mixed one folder's first file with the other's second.
struct TwoFolders {
  TwoFolders(const std::filesystem::path& parent, std::int32_t side)
      : folders{parent / "one", parent / "two"} {
    for (int i = 0; i < 2; ++i) {
      std::filesystem::create_directory(folders[i]);
      const Bytes a = make_bmp(side, side, 24, static_cast<std::uint32_t>(10 + i));
      const Bytes b = make_bmp(side, side, 24, static_cast<std::uint32_t>(20 + i));
      write_file(folders[i] / "a.bmp", a);
      write_file(folders[i] / "b.bmp", b);
      wants[i] = expected_mix(a, b, 40, 24);
    }
  }
  // A LoopThread step that flips between the two.
  std::function<void()> flipper() const {
    return flip_folders({folders[0].wstring(), folders[1].wstring()});
  }

  const std::filesystem::path folders[2];
  Bytes wants[2];  // each folder's own mix, at 40
};

}  // namespace kolmu_impl::test
