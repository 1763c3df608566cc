// Whole jobs through kolmu.dll against what a Windows host does around them:
// changing folders, reading kolmu.bmp, working in deep folders and in
// folders that take no new files. Threads are the system's own, made with
// CreateThread, as a host's would be.

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bmp_writer.h"
#include "cases.h"
#include "fixtures.h"
#include "flipped_folders.h"
#include "library.h"
#include "rules.h"
#include "scratch_dir.h"
#include "texts.h"
#include "threads.h"
#include "windows_locked_folder.h"
#include "windows_small_disk.h"

namespace kolmu_impl::test {
namespace {

namespace fs = std::filesystem;

const std::string write_failed = text_of(Outcome::write_failed, "", "");

// A host thread flips the process's current directory between two folders,
// each with a pair of its own under the same names, while jobs run. Each job
// keeps to the folder that was current when it began: it succeeds, leaves no
// temporary file, and writes that folder's own mix, never one folder's first
// file mixed with the other's second.
TEST(Folders, AJobKeepsToTheFolderCurrentWhenItBegan) {
  ScratchDir dir("flip");
  // Big enough for a job to span several flips.
  const TwoFolders two(dir.path(), 301);
  const auto& folders = two.folders;
  const auto& wants = two.wants;
  fs::current_path(folders[0]);
  // Many flips in each job.
  LoopThread flipper(two.flipper());
  ASSERT_TRUE(flipper.started());
  constexpr int jobs = 100;
  std::vector<std::string> failed;
  int wrong = 0;
  for (int job = 0; job < jobs; ++job) {
    const std::string answer = call("a.bmp b.bmp 40");
    if (answer != "OK: .") failed.push_back(std::to_string(job) + ": " + answer);
    for (int i = 0; i < 2; ++i) {
      if (fs::exists(folders[i] / "kolmu.bmp")) wrong += read_file(folders[i] / "kolmu.bmp") != wants[i];
    }
  }
  const long flips = flipper.stop();
  EXPECT_EQ(failed, std::vector<std::string>{}) << "of " << jobs << " jobs";
  EXPECT_EQ(wrong, 0) << "outputs that were not their folder's own mix";
  std::printf("[ figures  ] %d jobs, %zu failed, %d wrong outputs, %ld flips\n", jobs, failed.size(), wrong, flips);
  EXPECT_GT(flips, jobs) << "the flipper hardly ran";
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(read_file(folders[i] / "kolmu.bmp"), wants[i]) << folders[i];
    EXPECT_EQ(others_in(folders[i], {"a.bmp", "b.bmp", "kolmu.bmp"}), std::vector<std::string>{});
  }
}

// A reader that reopens kolmu.bmp in a loop, sharing it for reading only,
// keeps it from being replaced whenever it has it open. Jobs still get
// through in the moments between; one that does not gives up with the write
// text and leaves the previous output whole. Whatever the reader sees is
// the start of one whole output.
TEST(Readers, JobsGetPastAReaderThatReopensTheOutputInALoop) {
  ScratchDir dir("reader");
  const Bytes a = make_bmp(64, 64, 24, 5);
  const Bytes b = make_bmp(64, 64, 24, 6);
  write_file("a.bmp", a);
  write_file("b.bmp", b);
  std::vector<Bytes> outputs;
  for (int percent = 0; percent <= 100; percent += 10) outputs.push_back(expected_mix(a, b, percent, 24));
  ASSERT_EQ(call("a.bmp b.bmp 0"), "OK: .");
  const std::string path = (dir.path() / "kolmu.bmp").string();
  long reads = 0;
  long torn = 0;
  LoopThread reader([&] {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    unsigned char start[64];
    DWORD got = 0;
    const bool read = ReadFile(file, start, sizeof start, &got, nullptr) && got == sizeof start;
    CloseHandle(file);
    ++reads;
    torn += !read || std::none_of(outputs.begin(), outputs.end(), [&](const Bytes& output) {
      return std::equal(start, start + sizeof start, output.begin());
    });
  });
  ASSERT_TRUE(reader.started());
  int ok = 0;
  std::size_t current = 0;
  for (std::size_t job = 1; job < outputs.size(); ++job) {
    const std::string answer = call("a.bmp b.bmp " + std::to_string(10 * job));
    if (answer == "OK: .") {
      ++ok;
      current = job;
    } else {
      EXPECT_EQ(answer, write_failed) << "job " << job;
    }
    EXPECT_EQ(read_file("kolmu.bmp"), outputs[current]) << "after job " << job << ": " << answer;
  }
  reader.stop();
  std::printf("[ figures  ] %d of %zu jobs OK against the reader (%ld reads)\n", ok, outputs.size() - 1, reads);
  EXPECT_GE(ok, 9) << "of " << outputs.size() - 1 << " jobs";
  EXPECT_GT(reads, 0);
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_EQ(dir.others({"a.bmp", "b.bmp", "kolmu.bmp"}), std::vector<std::string>{});
}

// A viewer that maps kolmu.bmp and closes its handles, as picture viewers
// do: the mapping holds no handle, yet every byte written to the file shows
// in it. A job never writes under it: it waits for the viewer within its
// bound, then answers the write text with the old output kept, in the
// viewer's mapping too. On a nearly full disk (room for the new output
// beside the old, not for a second copy) as well, where a write in place
// would stop part-way.
class MappedView {
 public:
  explicit MappedView(const char* name) {
    HANDLE file = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    LARGE_INTEGER size{};
    GetFileSizeEx(file, &size);
    HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping != nullptr) {
      view_ = static_cast<const unsigned char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
      CloseHandle(mapping);
    }
    CloseHandle(file);
    if (view_ != nullptr) size_ = static_cast<std::size_t>(size.QuadPart);
  }
  ~MappedView() {
    if (view_ != nullptr) UnmapViewOfFile(view_);
  }
  MappedView(const MappedView&) = delete;
  MappedView& operator=(const MappedView&) = delete;
  bool mapped() const { return view_ != nullptr; }
  Bytes bytes() const { return Bytes(view_, view_ + size_); }

 private:
  const unsigned char* view_ = nullptr;
  std::size_t size_ = 0;
};

struct ViewerCase {
  const char* name;
  std::size_t disk;  // bytes of a small disk for the job's folder; 0: the scratch folder's own
};

void PrintTo(const ViewerCase& c, std::ostream* os) { *os << c.name; }

// 600 x 600 at 24 bits: outputs of 1,080,054 bytes. 1,600 KiB hold the old
// output and the new one, and half of a second new one.
const ViewerCase viewer_cases[] = {
    {"room_on_the_disk", 0},
    {"nearly_full_disk", 1600 * 1024},
};

class MappedOutput : public testing::TestWithParam<ViewerCase> {};

TEST_P(MappedOutput, IsNeverWrittenUnderTheViewer) {
  const ViewerCase& c = GetParam();
  ScratchDir dir("mapped");
  const Bytes a = make_bmp(600, 600, 24, 9);
  const Bytes b = make_bmp(600, 600, 24, 10);
  write_file("a.bmp", a);
  write_file("b.bmp", b);
  // The job's folder, on the small disk where there is one; the inputs
  // stay outside it.
  const fs::path folder = dir.path() / "out";
  std::optional<SmallDisk> disk;
  if (c.disk > 0) {
    disk.emplace(folder, c.disk);
    if (!disk->mounted()) GTEST_SKIP() << "no small disk: " << disk->reason();
  } else {
    fs::create_directory(folder);
  }
  // Smaller than the new output: written in place, kolmu.bmp would grow.
  const Bytes old(4096, 'o');
  write_file(folder / "kolmu.bmp", old);
  std::string answer;
  DWORD waited = 0;
  Bytes seen;
  {
    const MappedView viewer((folder / "kolmu.bmp").string().c_str());
    ASSERT_TRUE(viewer.mapped()) << GetLastError();
    fs::current_path(folder);
    const DWORD start = GetTickCount();
    answer = call("..\\a.bmp ..\\b.bmp 50");
    waited = GetTickCount() - start;
    fs::current_path(dir.path());
    seen = viewer.bytes();
  }
  std::printf("[ figures  ] %s: \"%s\" after %lu ms against a mapped view\n", c.name,
              answer.c_str(), static_cast<unsigned long>(waited));
  EXPECT_EQ(answer, write_failed);
  // Compared whole, not printed: a megabyte of bytes says nothing more.
  EXPECT_TRUE(seen == old) << "written under the viewer's mapping";
  EXPECT_TRUE(read_file(folder / "kolmu.bmp") == old) << "the old output changed";
  EXPECT_EQ(others_in(folder, {"kolmu.bmp"}), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, MappedOutput, testing::ValuesIn(viewer_cases), case_name);

// ---- Names and deep folders ----------------------------------------------

// The folder's own path without its drive ("\users\...") and in full.
std::string without_drive(const fs::path& folder) { return folder.string().substr(2); }

struct NameCase {
  const char* name;
  std::function<std::string(const fs::path& folder)> job;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

// Every form of name a job can give reaches the same two files: relative
// with "." and ".." and either separator, absolute, rooted on the current
// drive, and in the extended-length form.
const NameCase name_cases[] = {
    {"relative", [](const fs::path&) { return "a.bmp b.bmp 30"; }},
    {"dots_and_both_separators", [](const fs::path&) { return "sub\\..\\a.bmp ./sub/../b.bmp 30"; }},
    {"absolute", [](const fs::path& f) { return f.string() + "\\a.bmp " + f.string() + "/b.bmp 30"; }},
    {"rooted", [](const fs::path& f) { return without_drive(f) + "\\a.bmp " + without_drive(f) + "\\sub\\..\\b.bmp 30"; }},
    {"extended_length", [](const fs::path& f) { return "\\\\?\\" + f.string() + "\\a.bmp b.bmp 30"; }},
};

class NameForm : public testing::TestWithParam<NameCase> {};

TEST_P(NameForm, ReachesTheFiles) {
  ScratchDir dir("name");
  fs::create_directory("sub");
  write_file("a.bmp", a24);
  write_file("b.bmp", b24);
  const std::string job = GetParam().job(dir.path());
  ASSERT_LT(job.find(' '), std::size_t{100}) << "the folder's path is too long for a name";
  EXPECT_EQ(call(job), "OK: .") << job;
  EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(a24, b24, 30, 24)) << job;
  EXPECT_EQ(dir.others({"a.bmp", "b.bmp", "kolmu.bmp", "sub"}), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, NameForm, testing::ValuesIn(name_cases), case_name);

// Paths in the extended-length form, for the test's own file calls in
// folders deeper than MAX_PATH.
std::wstring extended(const std::string& path) { return L"\\\\?\\" + fs::path(path).wstring(); }

void put_file(const std::string& path, const Bytes& bytes) {
  HANDLE file = CreateFileW(extended(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << path << ": " << GetLastError();
  DWORD put = 0;
  EXPECT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr));
  CloseHandle(file);
}

Bytes get_file(const std::string& path) {
  HANDLE file = CreateFileW(extended(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  Bytes bytes(1 << 20);
  DWORD got = 0;
  ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
  CloseHandle(file);
  bytes.resize(got);
  return bytes;
}

// Names in `folder`, removing everything below it when asked.
std::vector<std::string> list_folder(const std::string& folder, bool remove) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW((extended(folder) + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    names.push_back(fs::path(name).string());
    const std::string path = folder + "\\" + names.back();
    if (!remove) continue;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      list_folder(path, true);
      RemoveDirectoryW(extended(path).c_str());
    } else {
      DeleteFileW(extended(path).c_str());
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  std::sort(names.begin(), names.end());
  return names;
}

struct DeepCase {
  const char* name;
  std::size_t folder_length;  // of the current directory, without a separator
  const char* job;
};

void PrintTo(const DeepCase& c, std::ostream* os) { *os << c.name; }

// MAX_PATH (260) counts the terminator. The temporary file's name,
// ".kolmu-" and 16 hex digits and ".tmp", is 18 bytes longer than
// "kolmu.bmp": at 240 only its path is too long for the A calls; at 254
// every path is, and the current directory is near the longest Windows sets.
const DeepCase deep_cases[] = {
    {"temporary_past_max_path", 240, "a.bmp b.bmp 50"},
    {"every_path_past_max_path", 254, "a.bmp b.bmp 50"},
    {"dots_past_max_path", 254, "sub\\..\\a.bmp ./sub/../b.bmp 50"},
};

class DeepFolder : public testing::TestWithParam<DeepCase> {};

TEST_P(DeepFolder, JobWritesItsOutput) {
  const DeepCase& c = GetParam();
  ScratchDir dir("deep");
  std::string deep = dir.path().string();
  ASSERT_LE(deep.size() + 2, c.folder_length);
  while (deep.size() < c.folder_length) {
    // Parts of 40 or fewer, the last at least one byte long.
    const std::size_t left = c.folder_length - deep.size();
    const std::size_t part = left <= 41 ? left - 1 : left == 42 ? 39 : 40;
    deep += "\\" + std::string(part, 'd');
    ASSERT_TRUE(CreateDirectoryW(extended(deep).c_str(), nullptr)) << deep.size() << ": " << GetLastError();
  }
  ASSERT_EQ(deep.size(), c.folder_length);
  ASSERT_TRUE(CreateDirectoryW(extended(deep + "\\sub").c_str(), nullptr));
  const Bytes a = make_bmp(9, 7, 24, 3);
  const Bytes b = make_bmp(9, 7, 24, 4);
  put_file(deep + "\\a.bmp", a);
  put_file(deep + "\\b.bmp", b);
  put_file(deep + "\\kolmu.bmp", old_output);
  ASSERT_TRUE(SetCurrentDirectoryA(deep.c_str())) << GetLastError();
  const std::string answer = call(c.job);
  SetCurrentDirectoryW(dir.path().wstring().c_str());
  EXPECT_EQ(answer, "OK: .");
  EXPECT_EQ(get_file(deep + "\\kolmu.bmp"), expected_mix(a, b, 50, 24));
  EXPECT_EQ(list_folder(deep, false), (std::vector<std::string>{"a.bmp", "b.bmp", "kolmu.bmp", "sub"}));
  list_folder(dir.path().string(), true);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeepFolder, testing::ValuesIn(deep_cases), case_name);

// ---- Folders that take no new files ---------------------------------------

enum class Old {
  none, other, mix_of_pair, link_to_first, link_to_second, unix_link_outside, unix_link_beside
};

struct LockedCase {
  const char* name;
  Old old;
  const char* job;
  bool ok;  // else the write text, and everything as it was
};

void PrintTo(const LockedCase& c, std::ostream* os) { *os << c.name; }

// The last resort writes kolmu.bmp itself, but only an existing kolmu.bmp,
// and never one that is also an input of the job, under its own name or as
// a link to one: it is still being read.
const LockedCase locked_cases[] = {
    {"writes_the_old_output_in_place", Old::other, "a.bmp b.bmp 50", true},
    {"no_old_output_to_write", Old::none, "a.bmp b.bmp 50", false},
    {"old_output_is_the_first_input", Old::mix_of_pair, "kolmu.bmp b.bmp 50", false},
    {"old_output_is_the_second_input", Old::mix_of_pair, "a.bmp kolmu.bmp 50", false},
    {"old_output_is_a_link_to_the_first", Old::link_to_first, "a.bmp b.bmp 50", false},
    {"old_output_is_a_link_to_the_second", Old::link_to_second, "a.bmp b.bmp 50", false},
    // Under wine a Unix symbolic link shows no reparse point, one link and
    // its target's id: the mix would go to a file outside the folder.
    {"old_output_is_a_unix_link_outside", Old::unix_link_outside, "a.bmp b.bmp 50", false},
    // ... or to a file beside it whose name is as long as its own: only the
    // name's last part tells the two apart.
    {"old_output_is_a_unix_link_beside", Old::unix_link_beside, "a.bmp b.bmp 50", false},
};

class LockedFolderJob : public testing::TestWithParam<LockedCase> {};

TEST_P(LockedFolderJob, WritesInPlaceOnlyWhereItIsSafe) {
  const LockedCase& c = GetParam();
  ScratchDir dir("locked");
  const Bytes a = make_bmp(301, 301, 24, 7);  // two windows and more
  const Bytes b = make_bmp(301, 301, 24, 8);
  write_file("a.bmp", a);
  write_file("b.bmp", b);
  // A Unix link is removed as the Unix file it is, while its target stands:
  // wine cannot remove a link whose target is gone.
  struct UnixLink {
    fs::path path;
    ~UnixLink() { run_unix_shell(path, "rm -f {}", "rm failed"); }
  };
  std::optional<UnixLink> unix_link;
  switch (c.old) {
    case Old::none: break;
    // Longer than the new output: written in place, it must be cut short too.
    case Old::other: write_file("kolmu.bmp", Bytes(a.size() + 4096, 'o')); break;
    case Old::mix_of_pair: write_file("kolmu.bmp", expected_mix(a, b, 20, 24)); break;
    case Old::link_to_first: ASSERT_TRUE(CreateHardLinkA("kolmu.bmp", "a.bmp", nullptr)); break;
    case Old::link_to_second: ASSERT_TRUE(CreateHardLinkA("kolmu.bmp", "b.bmp", nullptr)); break;
    case Old::unix_link_outside: {
      fs::create_directory("elsewhere");
      write_file("elsewhere/kolmu.bmp", Bytes(a.size(), 'e'));
      unix_link.emplace(UnixLink{dir.path() / "kolmu.bmp"});
      const std::string made =
          run_unix_shell(unix_link->path, "ln -s elsewhere/kolmu.bmp {}", "ln -s failed");
      if (!made.empty()) GTEST_SKIP() << "no Unix link: " << made;
      break;
    }
    case Old::unix_link_beside: {
      write_file("kolmu.old", Bytes(a.size(), 'e'));
      unix_link.emplace(UnixLink{dir.path() / "kolmu.bmp"});
      const std::string made = run_unix_shell(unix_link->path, "ln -s kolmu.old {}", "ln -s failed");
      if (!made.empty()) GTEST_SKIP() << "no Unix link: " << made;
      break;
    }
  }
  const bool had_old = c.old != Old::none;
  const Bytes old = read_file("kolmu.bmp");
  std::string answer, unavailable;
  {
    const LockedFolder locked(dir.path());
    if (locked.locked()) answer = call(c.job);
    unavailable = locked.reason();
  }
  if (!unavailable.empty()) GTEST_SKIP() << "no folder here refuses new files: " << unavailable;
  EXPECT_EQ(answer, c.ok ? "OK: ." : write_failed);
  EXPECT_EQ(read_file("a.bmp"), a);
  EXPECT_EQ(read_file("b.bmp"), b);
  EXPECT_EQ(fs::exists("kolmu.bmp"), had_old);
  if (had_old) {
    EXPECT_EQ(read_file("kolmu.bmp"), c.ok ? expected_mix(a, b, 50, 24) : old);
  }
  EXPECT_EQ(dir.others({"a.bmp", "b.bmp", "kolmu.bmp", "elsewhere", "kolmu.old"}),
            std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, LockedFolderJob, testing::ValuesIn(locked_cases), case_name);

// A read-only kolmu.bmp is refused before anything is written, as opening
// it for writing would be, in any folder. The test sets the attribute and
// the job reads it: it holds even where wine, run as root, would let the
// file be written.
class ReadOnlyOutput : public testing::TestWithParam<bool> {};

TEST_P(ReadOnlyOutput, IsRefusedAndKept) {
  const bool locked_folder = GetParam();
  ScratchDir dir("read-only");
  write_file("a.bmp", a24);
  write_file("b.bmp", b24);
  write_file("kolmu.bmp", old_output);
  ASSERT_TRUE(SetFileAttributesA("kolmu.bmp", FILE_ATTRIBUTE_READONLY));
  std::string answer, unavailable;
  {
    std::optional<LockedFolder> locked;
    if (locked_folder) locked.emplace(dir.path());
    if (!locked || locked->locked()) answer = call("a.bmp b.bmp 50");
    if (locked) unavailable = locked->reason();
  }
  SetFileAttributesA("kolmu.bmp", FILE_ATTRIBUTE_NORMAL);
  if (!unavailable.empty()) GTEST_SKIP() << "no folder here refuses new files: " << unavailable;
  EXPECT_EQ(answer, write_failed);
  EXPECT_EQ(read_file("kolmu.bmp"), old_output);
  EXPECT_EQ(dir.others({"a.bmp", "b.bmp", "kolmu.bmp"}), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Folders, ReadOnlyOutput, testing::Values(false, true),
                         [](const auto& test_info) { return test_info.param ? "locked_folder" : "folder"; });

// ---- Links named kolmu.bmp in a folder that takes new files ---------------

struct LinkCase {
  const char* name;
  const char* target;  // of the Unix link kolmu.bmp, from the job's folder
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

const LinkCase link_cases[] = {
    {"to_a_file_outside", "elsewhere/kolmu.bmp"},
    {"to_a_file_beside", "kolmu.old"},
    {"to_the_first_input", "a.bmp"},
};

class LinkedOutput : public testing::TestWithParam<LinkCase> {};

// A symbolic link named kolmu.bmp is replaced itself, as any old output is
// (README, output): the new kolmu.bmp is a file of its own with the mix,
// and the file the link led to keeps every byte.
TEST_P(LinkedOutput, IsReplacedNeverWrittenThrough) {
  const LinkCase& c = GetParam();
  ScratchDir dir("linked");
  write_file("a.bmp", a24);
  write_file("b.bmp", b24);
  fs::create_directory("elsewhere");
  const Bytes target = Bytes(a24.size(), 'e');
  if (std::string(c.target) != "a.bmp") write_file(c.target, target);
  const fs::path link = dir.path() / "kolmu.bmp";
  const std::string made = run_unix_shell(link, std::string("ln -s ") + c.target + " {}", "ln -s failed");
  if (!made.empty()) GTEST_SKIP() << "no Unix link: " << made;
  EXPECT_EQ(call("a.bmp b.bmp 50"), "OK: .");
  EXPECT_EQ(run_unix_shell(link, "test -f {} && test ! -L {}", "kolmu.bmp is still a link"), "");
  EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(a24, b24, 50, 24));
  EXPECT_EQ(read_file(c.target), std::string(c.target) == "a.bmp" ? a24 : target);
  EXPECT_EQ(read_file("b.bmp"), b24);
  EXPECT_EQ(dir.others({"a.bmp", "b.bmp", "kolmu.bmp", "elsewhere", "kolmu.old"}),
            std::vector<std::string>{});
  run_unix_shell(link, "rm -f {}", "rm failed");
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkedOutput, testing::ValuesIn(link_cases), case_name);

// ---- Inputs another program holds, and the code page of names -------------

struct WriterCase {
  const char* name;
  const char* held;  // the input a writer holds open
  DWORD share;       // what that writer lets others do
};

void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

// A program that keeps a file open for writing (a log, a picture being
// saved in steps) lets readers in or not; where it does, the job reads the
// file as it stands (README, Windows: inputs are shared with other readers
// and writers).
const WriterCase writer_cases[] = {
    {"first_to_readers", "a.bmp", FILE_SHARE_READ},
    {"second_to_readers", "b.bmp", FILE_SHARE_READ},
    {"first_to_everyone", "a.bmp", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
};

class HeldInput : public testing::TestWithParam<WriterCase> {};

TEST_P(HeldInput, IsReadWhileAnotherProgramHasItOpenForWriting) {
  const WriterCase& c = GetParam();
  ScratchDir dir("held");
  write_file("a.bmp", a24);
  write_file("b.bmp", b24);
  HANDLE writer = CreateFileA(c.held, GENERIC_WRITE, c.share, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE) << GetLastError();
  const std::string answer = call("a.bmp b.bmp 30");
  CloseHandle(writer);
  EXPECT_EQ(answer, "OK: .");
  EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(a24, b24, 30, 24));
}

INSTANTIATE_TEST_SUITE_P(Cases, HeldInput, testing::ValuesIn(writer_cases), case_name);

// A name's bytes mean what CreateFileA would make of them: in the ANSI code
// page, or in the OEM one once the host has called SetFileApisToOEM. The
// byte chosen is a letter in both, a different one in each, and each
// reading names a file of its own here.
TEST(Names, AreReadInTheCodePageTheFileApisUse) {
  char byte = 0;
  wchar_t ansi = 0, oem = 0;
  for (int b = 0x80; b <= 0xFF && byte == 0; ++b) {
    const char text[2] = {static_cast<char>(b), '\0'};
    wchar_t as_ansi[2] = {}, as_oem[2] = {};
    if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, -1, as_ansi, 2) == 2 &&
        MultiByteToWideChar(CP_OEMCP, MB_ERR_INVALID_CHARS, text, -1, as_oem, 2) == 2 &&
        as_ansi[0] != as_oem[0] && IsCharAlphaW(as_ansi[0]) && IsCharAlphaW(as_oem[0])) {
      byte = text[0];
      ansi = as_ansi[0];
      oem = as_oem[0];
    }
  }
  if (byte == 0)
    GTEST_SKIP() << "code pages " << GetACP() << " and " << GetOEMCP() << " read no byte as two letters";
  ScratchDir dir("oem");
  const Bytes c24 = make_bmp(7, 5, 24, 3);
  write_file(std::wstring(1, ansi) + L".bmp", a24);
  write_file(std::wstring(1, oem) + L".bmp", b24);
  write_file("c.bmp", c24);
  const std::string job = std::string(1, byte) + ".bmp c.bmp 40";
  struct AnsiAgain {
    ~AnsiAgain() { SetFileApisToANSI(); }
  } ansi_again;
  for (const bool oem_apis : {false, true}) {
    SCOPED_TRACE(oem_apis ? "after SetFileApisToOEM" : "ANSI");
    if (oem_apis) SetFileApisToOEM();
    EXPECT_EQ(call(job), "OK: .");
    EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(oem_apis ? b24 : a24, c24, 40, 24));
  }
}

}  // namespace
}  // namespace kolmu_impl::test
