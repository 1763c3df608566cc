// Whole jobs through kolmu.dll in the folders and names a Windows host
// meets: folders in any script, drive-relative names while the folder
// changes, and the in-place last resort under racing jobs and hard links.

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bmp_writer.h"
#include "flipped_folders.h"
#include "cases.h"
#include "rules.h"
#include "scratch_dir.h"
#include "library.h"
#include "texts.h"
#include "threads.h"
#include "windows_locked_folder.h"

namespace kolmu_impl::test {
namespace {

const std::string write_failed = text_of(Outcome::write_failed, "", "");

// The process's current directory, as the job will take it.
fs::path current_folder() {
  wchar_t path[MAX_PATH * 4];
  const DWORD length = GetCurrentDirectoryW(MAX_PATH * 4, path);
  return std::wstring(path, length < MAX_PATH * 4 ? length : 0);
}

struct ScriptCase {
  const char* name;
  const wchar_t* folder;  // entered with SetCurrentDirectoryW
  const wchar_t* twin;    // what the ANSI code page would make of it, or null
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

// Folder names the ANSI code page cannot spell (issue 15): the A calls map
// them to another name, a folder beside it or none, so the job must take
// its folder in wide characters. café can be spelt; it is there to show
// the rest are not special.
const ScriptCase script_cases[] = {
    {"macron_beside_its_plain_twin", L"T\u0101st", L"Tast"},
    {"polish_l_beside_its_plain_twin", L"\u0141ukasz", L"Lukasz"},
    {"polish_c_alone", L"\u0107ma", nullptr},
    {"japanese", L"\u65e5\u672c", nullptr},
    {"french_e_acute", L"caf\u00e9", nullptr},
};

class ScriptFolder : public testing::TestWithParam<ScriptCase> {};

// The job reads the pair of the folder it was called in and writes its
// kolmu.bmp there; a twin folder's pair and kolmu.bmp are never touched.
TEST_P(ScriptFolder, JobKeepsToItsOwnFolder) {
  const ScriptCase& c = GetParam();
  ScratchDir dir("script");
  const fs::path folder = dir.path() / c.folder;
  fs::create_directory(folder);
  const Bytes a = make_bmp(31, 7, 24, 1);
  const Bytes b = make_bmp(31, 7, 24, 2);
  write_file(folder / "a.bmp", a);
  write_file(folder / "b.bmp", b);
  fs::path twin;
  const Bytes twin_output = {'t', 'w', 'i', 'n'};
  if (c.twin != nullptr) {
    twin = dir.path() / c.twin;
    fs::create_directory(twin);
    write_file(twin / "a.bmp", make_bmp(31, 7, 24, 3));
    write_file(twin / "b.bmp", make_bmp(31, 7, 24, 4));
    write_file(twin / "kolmu.bmp", twin_output);
  }
  ASSERT_TRUE(SetCurrentDirectoryW(folder.wstring().c_str()));
  EXPECT_EQ(call("a.bmp b.bmp 40"), "OK: .");
  ASSERT_TRUE(SetCurrentDirectoryW(dir.path().wstring().c_str()));
  ASSERT_TRUE(fs::exists(folder / "kolmu.bmp"));
  EXPECT_EQ(read_file(folder / "kolmu.bmp"), expected_mix(a, b, 40, 24));
  if (c.twin != nullptr) {
    EXPECT_EQ(read_file(twin / "kolmu.bmp"), twin_output);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ScriptFolder, testing::ValuesIn(script_cases), case_name);

// A name such as "C:a.bmp" on the drive of the job's folder is relative to
// that folder, as "a.bmp" is, whatever the live current directory is
// meanwhile. A host thread flips it between two folders, each with a pair
// of its own under the same names; an output that is neither folder's own
// mix mixed one folder's first file with the other's second.
TEST(DriveRelative, NamesKeepToTheJobsFolderWhileTheFolderChanges) {
  ScratchDir dir("drive");
  const TwoFolders two(dir.path(), 101);
  const auto& folders = two.folders;
  const auto& wants = two.wants;
  ASSERT_TRUE(SetCurrentDirectoryW(folders[0].wstring().c_str()));
  const std::wstring drive = current_folder().wstring().substr(0, 2);
  ASSERT_EQ(drive[1], L':') << "the scratch folder is not on a drive";
  const std::string letter(1, static_cast<char>(drive[0]));
  const std::string job = letter + ":a.bmp " + letter + ":b.bmp 40";

  LoopThread flipper(two.flipper());
  ASSERT_TRUE(flipper.started());
  constexpr int jobs = 200;
  int failed = 0;
  int wrong = 0;
  for (int i = 0; i < jobs; ++i) {
    failed += call(job) != "OK: .";
    for (int f = 0; f < 2; ++f) {
      const fs::path output = folders[f] / "kolmu.bmp";
      std::error_code missing;
      if (fs::exists(output, missing)) wrong += read_file(output) != wants[f];
    }
  }
  const long flips = flipper.stop();
  std::printf("[ figures  ] drive-relative: %d jobs, %d failed, %d wrong outputs, %ld flips\n", jobs,
              failed, wrong, flips);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(wrong, 0) << "outputs that mixed one folder's file with the other's";
  EXPECT_GT(flips, jobs) << "the flipper hardly ran";
}

// Jobs racing on the in-place last resort in a folder that takes no new
// files: each round, threads with pairs of their own run one job each at
// once. No write sharing holds each job's write whole, so kolmu.bmp is
// always one job's complete output and every job that says OK wrote one.
TEST(InPlaceRace, RacingJobsLeaveOneWholeOutput) {
  ScratchDir dir("race");
  constexpr int threads = 4;
  constexpr int rounds = 20;
  std::vector<Bytes> outputs;
  std::vector<std::string> jobs;
  for (int t = 0; t < threads; ++t) {
    // Big enough that the jobs' writes overlap, and each of its own width,
    // so that a mix of jobs shows in the length too.
    const Bytes a = make_bmp(1001 + 100 * t, 801, 24, static_cast<std::uint32_t>(2 * t));
    const Bytes b = make_bmp(1001 + 100 * t, 801, 24, static_cast<std::uint32_t>(2 * t + 1));
    const std::string n = std::to_string(t);
    write_file("a" + n + ".bmp", a);
    write_file("b" + n + ".bmp", b);
    outputs.push_back(expected_mix(a, b, 10 + 20 * t, 24));
    jobs.push_back("a" + n + ".bmp b" + n + ".bmp " + std::to_string(10 + 20 * t));
  }
  write_file("kolmu.bmp", Bytes(100, 'o'));
  const LockedFolder locked(dir.path());
  if (!locked.locked()) GTEST_SKIP() << "no folder here refuses new files: " << locked.reason();
  int torn = 0;
  int ok = 0;
  int rounds_without_ok = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::string> answers(threads);
    {
      ThreadGroup group;
      for (int t = 0; t < threads; ++t)
        ASSERT_TRUE(group.start([t, &jobs, &answers] {
          answers[static_cast<std::size_t>(t)] = call(jobs[static_cast<std::size_t>(t)]);
        }));
    }
    int round_ok = 0;
    for (const std::string& answer : answers) {
      EXPECT_TRUE(answer == "OK: ." || answer == write_failed) << answer;
      round_ok += answer == "OK: .";
    }
    ok += round_ok;
    rounds_without_ok += round_ok == 0;
    const Bytes seen = read_file("kolmu.bmp");
    torn += std::find(outputs.begin(), outputs.end(), seen) == outputs.end();
  }
  std::printf("[ figures  ] in place: %d of %d rounds torn, %d of %d jobs OK\n", torn, rounds, ok,
              rounds * threads);
  EXPECT_EQ(torn, 0);
  // Each round's jobs wait for one another, each for up to 2 s, and a job
  // takes milliseconds: every round has its writer, not one round in twenty.
  EXPECT_EQ(rounds_without_ok, 0) << ok << " of " << rounds * threads << " jobs OK";
}

// In place, a kolmu.bmp that is a hard link to another file is refused:
// the mix would land in that other file too, under a name the job was
// never given.
TEST(InPlaceRace, HardLinkedOutputIsRefused) {
  ScratchDir dir("hardlink");
  write_file("a.bmp", make_bmp(31, 7, 24, 1));
  write_file("b.bmp", make_bmp(31, 7, 24, 2));
  const Bytes other = {'o', 't', 'h', 'e', 'r'};
  write_file("other.bmp", other);
  ASSERT_TRUE(CreateHardLinkW(L"kolmu.bmp", L"other.bmp", nullptr)) << GetLastError();
  const LockedFolder locked(dir.path());
  if (!locked.locked()) GTEST_SKIP() << "no folder here refuses new files: " << locked.reason();
  EXPECT_EQ(call("a.bmp b.bmp 50"), write_failed);
  EXPECT_EQ(read_file("other.bmp"), other);
  EXPECT_EQ(read_file("kolmu.bmp"), other);
}

}  // namespace
}  // namespace kolmu_impl::test
