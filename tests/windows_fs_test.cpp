// The output tables under wine on a file system that tests/fs-mount.sh
// made and mounted on the Linux side (exFAT through exfat-fuse, NTFS
// through ntfs-3g): a first output, a replacement, a reader holding the old
// kolmu.bmp, an input named kolmu.bmp, and hosts killed mid-job. The mount
// is named by KOLMU_FS_FOLDER, a Unix path; without it there is nothing to
// run on, and every case is skipped with that reason. Neither file system
// keeps modes, and neither takes the immutable flag by which the Windows
// tests make a folder refuse new files (windows_locked_folder.h), so the
// in-place, copy-back and mode cases of the Linux matrix have no pair here.

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bmp_writer.h"
#include "cases.h"
#include "fixtures.h"
#include "library.h"
#include "rules.h"
#include "scratch_dir.h"
#include "texts.h"
#include "windows_kill_trials.h"

namespace kolmu_impl::test {
namespace {

namespace fs = std::filesystem;

// The mounted folder as wine names it, or nothing.
fs::path mounted_folder() {
  const char* unix_folder = std::getenv("KOLMU_FS_FOLDER");
  using DosName = wchar_t*(CDECL*)(const char*);
  const auto dos_name = reinterpret_cast<DosName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_dos_file_name")));
  if (unix_folder == nullptr || dos_name == nullptr) return {};
  wchar_t* name = dos_name(unix_folder);
  if (name == nullptr) return {};
  const fs::path folder(name);
  HeapFree(GetProcessHeap(), 0, name);
  return folder;
}

std::string kind() {
  const char* kind = std::getenv("KOLMU_FS_KIND");
  return kind != nullptr ? kind : "?";
}

enum class Case { first_output, replacement, reader_open, input_named_kolmu, killed };

using MountCase = NamedCase<Case>;

const MountCase mount_cases[] = {
    {"first_output", Case::first_output},
    {"replacement", Case::replacement},
    {"reader_open", Case::reader_open},
    {"input_named_kolmu", Case::input_named_kolmu},
    {"killed", Case::killed},
};

class OnMount : public testing::TestWithParam<MountCase> {};

TEST_P(OnMount, Holds) {
  const fs::path root = mounted_folder();
  if (root.empty()) GTEST_SKIP() << "no mounted file system: tests/fs-mount.sh runs this program";
  ScratchDir dir("wfs", root);
  const std::string write_failed = text_of(Outcome::write_failed, "", "");
  const Bytes mix = expected_mix(a24, b24, 50, 24);
  switch (GetParam().kind) {
    case Case::first_output:
      write_file("a.bmp", a24);
      write_file("b.bmp", b24);
      EXPECT_EQ(call("a.bmp b.bmp 50"), "OK: .");
      EXPECT_EQ(read_file("kolmu.bmp"), mix);
      break;
    case Case::replacement:
      write_file("a.bmp", a24);
      write_file("b.bmp", b24);
      write_file("kolmu.bmp", old_output);
      EXPECT_EQ(call("a.bmp b.bmp 50"), "OK: .");
      EXPECT_EQ(read_file("kolmu.bmp"), mix);
      break;
    case Case::reader_open: {
      // A reader that shares the file for reading and writing but not for
      // deletion keeps it from being replaced: the job gives up after its
      // retries with the write text, the old output whole.
      write_file("a.bmp", a24);
      write_file("b.bmp", b24);
      write_file("kolmu.bmp", old_output);
      HANDLE reader = CreateFileA("kolmu.bmp", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(reader, INVALID_HANDLE_VALUE) << GetLastError();
      EXPECT_EQ(call("a.bmp b.bmp 50"), write_failed);
      CloseHandle(reader);
      EXPECT_EQ(read_file("kolmu.bmp"), old_output);
      // Once it is gone, the next job replaces the file.
      EXPECT_EQ(call("a.bmp b.bmp 50"), "OK: .");
      EXPECT_EQ(read_file("kolmu.bmp"), mix);
      break;
    }
    case Case::input_named_kolmu: {
      const Bytes previous = make_bmp(7, 5, 24, 3);
      write_file("b.bmp", b24);
      write_file("kolmu.bmp", previous);
      EXPECT_EQ(call("kolmu.bmp b.bmp 50"), "OK: .");
      EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(previous, b24, 50, 24));
      break;
    }
    case Case::killed: {
      const Bytes a = make_bmp(1201, 1001, 24, 1);
      const Bytes b = make_bmp(1201, 1001, 24, 2);
      write_file("a.bmp", a);
      write_file("b.bmp", b);
      constexpr int kills = 20;
      const KillFigures figures = kill_trials(dir.path(), kills, expected_mix(a, b, 50, 24));
      std::printf("[ figures  ] %s: %d temporary files left by %d kills\n", kind().c_str(), figures.left,
                  kills);
      EXPECT_EQ(figures.started, kills) << "the child did not get to run its jobs";
      // The two moments of the kill test, each a FUSE round trip long here.
      EXPECT_LE(figures.left, kills / 4);
      break;
    }
  }
  EXPECT_EQ(dir.others({"a.bmp", "b.bmp", "kolmu.bmp"}), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, OnMount, testing::ValuesIn(mount_cases), case_name);

}  // namespace
}  // namespace kolmu_impl::test
