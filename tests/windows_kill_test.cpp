// A host killed mid-job (TerminateProcess) leaves nothing behind: the
// temporary file is marked for deletion while it is written, so the system
// removes it with the process. kolmu.bmp is always a whole output. Two
// moments remain, each one system call long: between the file's creation
// and its mark, and between the mark's clearing and the rename; a kill that
// lands in one leaves the file (README has the figures).

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bmp_writer.h"
#include "cases.h"
#include "rules.h"
#include "library.h"
#include "scratch_dir.h"
#include "threads.h"
#include "windows_child.h"

namespace kolmu_impl::test {
namespace {

namespace fs = std::filesystem;

// Each of the two moments is one system call long; a kill lands in one
// now and then (README has the figures), a few times in a hundred at most.
// A kill anywhere else, a wait for a reader included, leaves nothing.
constexpr int allowed = 5;

std::vector<fs::path> leftovers_in(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().rfind(".kolmu-", 0) == 0) found.push_back(entry.path());
  return found;
}

struct KillCase {
  const char* name;
  bool reader;  // a thread of the test reads kolmu.bmp in a loop during the kills
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

// A reader that reopens kolmu.bmp in a loop keeps the jobs waiting for it
// again and again, with the mark set between the tries, so that a kill
// during those waits leaves nothing either.
const KillCase kill_cases[] = {
    {"alone", false},
    {"reader_polling", true},
};

class Kill : public testing::TestWithParam<KillCase> {};

TEST_P(Kill, KilledJobsLeaveATemporaryFileOnlyInTheirTwoOneCallMoments) {
  const KillCase& c = GetParam();
  ScratchDir dir("kill");
  // Long enough that most kills land inside a job.
  const Bytes a = make_bmp(1201, 1001, 24, 1);
  const Bytes b = make_bmp(1201, 1001, 24, 2);
  write_file("a.bmp", a);
  write_file("b.bmp", b);
  const Bytes want = expected_mix(a, b, 50, 24);
  const std::string output = (dir.path() / "kolmu.bmp").string();
  std::wstring child = fs::path(built_file(KOLMU_KILL_CHILD)).wstring();
  constexpr int kills = 100;
  int left = 0;
  int started = 0;
  long reads = 0;
  for (int kill = 0; kill < kills; ++kill) {
    std::error_code missing;
    fs::remove("kolmu.bmp", missing);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(start_child([&] {
      return CreateProcessW(child.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr,
                            dir.path().wstring().c_str(), &startup, &process);
    })) << GetLastError();
    // Once its first output stands, the child is in its loop of jobs; the
    // kill then lands at a different point of a job each time.
    for (int wait = 0; wait < 3000 && !fs::exists("kolmu.bmp"); ++wait) Sleep(10);
    started += fs::exists("kolmu.bmp");
    {
      // As a host's viewer would: shares reading alone, reads, lets go.
      std::optional<LoopThread> reader;
      if (c.reader) {
        reader.emplace([&] {
          HANDLE file = CreateFileA(output.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
          if (file == INVALID_HANDLE_VALUE) return;
          unsigned char start[64];
          DWORD got = 0;
          ReadFile(file, start, sizeof start, &got, nullptr);
          CloseHandle(file);
        });
        ASSERT_TRUE(reader->started());
      }
      Sleep(static_cast<DWORD>(kill % 20));
      TerminateProcess(process.hProcess, 9);
      WaitForSingleObject(process.hProcess, INFINITE);
      if (reader) reads += reader->stop();
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    EXPECT_EQ(code, 9u) << "the child stopped by itself";
    // What the system removes goes with the process's last handle; give it
    // a moment before counting.
    std::vector<fs::path> found = leftovers_in(dir.path());
    for (int wait = 0; wait < 100 && !found.empty(); ++wait) {
      Sleep(10);
      found = leftovers_in(dir.path());
    }
    left += static_cast<int>(found.size());
    for (const fs::path& path : found) {
      // Made and not yet marked: empty. Unmarked for its rename: whole.
      const Bytes bytes = read_file(path);
      EXPECT_TRUE(bytes.empty() || bytes == want)
          << "kill " << kill << " left " << bytes.size() << " bytes, neither empty nor whole";
      fs::remove(path);
    }
    if (fs::exists("kolmu.bmp")) {
      EXPECT_TRUE(read_file("kolmu.bmp") == want) << "kill " << kill;
    }
  }
  std::printf("[ figures  ] %s: %d temporary files left by %d kills (%ld reads)\n", c.name, left,
              kills, reads);
  EXPECT_EQ(started, kills) << "the child did not get to run its jobs";
  EXPECT_LE(left, allowed) << "of " << kills << " kills";
}

INSTANTIATE_TEST_SUITE_P(Cases, Kill, testing::ValuesIn(kill_cases), case_name);

}  // namespace
}  // namespace kolmu_impl::test
