#pragma once

// Hosts killed mid-job (TerminateProcess), for the kill test on the
// ordinary disk and on the file systems of tests/fs-mount.sh. The child
// (windows_kill_child.cpp) runs jobs in `folder` until it is killed.
// Windows only.

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bmp_writer.h"
#include "library.h"
#include "rules.h"
#include "scratch_dir.h"
#include "windows_child.h"

namespace kolmu_impl::test {

inline std::vector<std::filesystem::path> temporaries_in(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().rfind(".kolmu-", 0) == 0) found.push_back(entry.path());
  return found;
}

struct KillFigures {
  int left = 0;     // temporary files left, all kills together
  int started = 0;  // kills that met a child in its loop of jobs
};

// `kills` times: a child is started in `folder`, which holds a.bmp and
// b.bmp whose mix at 50 is `want`, and killed once its first output stands,
// a little later each time, so that the kill lands at a different point of
// a job. kolmu.bmp is always `want`, whole; each file left is counted and
// removed.
inline KillFigures kill_trials(const std::filesystem::path& folder, int kills, const Bytes& want) {
  namespace fs = std::filesystem;
  const std::wstring child = fs::path(built_file(KOLMU_KILL_CHILD)).wstring();
  const fs::path output = folder / "kolmu.bmp";
  KillFigures figures;
  for (int kill = 0; kill < kills; ++kill) {
    std::error_code missing;
    fs::remove(output, missing);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!start_child([&] {
          return CreateProcessW(child.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr,
                                folder.wstring().c_str(), &startup, &process);
        })) {
      ADD_FAILURE() << "cannot start the child: " << GetLastError();
      return figures;
    }
    for (int wait = 0; wait < 3000 && !fs::exists(output); ++wait) Sleep(10);
    figures.started += fs::exists(output);
    Sleep(static_cast<DWORD>(kill % 20));
    TerminateProcess(process.hProcess, 9);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    EXPECT_EQ(code, 9u) << "the child stopped by itself";
    // What the system removes goes with the process's last handle; give it
    // a moment before counting.
    std::vector<fs::path> found = temporaries_in(folder);
    for (int wait = 0; wait < 100 && !found.empty(); ++wait) {
      Sleep(10);
      found = temporaries_in(folder);
    }
    figures.left += static_cast<int>(found.size());
    for (const fs::path& path : found) fs::remove(path, missing);
    if (fs::exists(output)) {
      EXPECT_EQ(read_file(output), want) << "kill " << kill;
    }
  }
  return figures;
}

}  // namespace kolmu_impl::test
