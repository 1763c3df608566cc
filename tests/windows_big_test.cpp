// A pair of 2,000,000,000 bytes through kolmu.dll. The 32-bit DLL has 2 GiB
// of address space and must still mix it, and memory must not grow with the
// files. The test runs alone in its own process, so that the peak it
// measures is the job's.

#include <gtest/gtest.h>

#include <windows.h>
#include <psapi.h>
#include <winioctl.h>

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "bmp_writer.h"
#include "rules.h"
#include "scratch_dir.h"
#include "library.h"

namespace kolmu_impl::test {
namespace {

constexpr std::int64_t length = 2'000'000'000;
constexpr std::size_t block = std::size_t{1} << 20;
// Patterned blocks just past the headers, across the middle at an odd
// offset (so across window edges), and at the very end; the rest is a hole
// that reads as zeros.
constexpr std::int64_t blocks_at[] = {static_cast<std::int64_t>(offset::pixels), length / 2 - static_cast<std::int64_t>(block / 2) + 1,
                                      length - static_cast<std::int64_t>(block)};
constexpr int percent = 37;

bool move_to(HANDLE file, std::int64_t offset) {
  LARGE_INTEGER at{};
  at.QuadPart = offset;
  return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) != 0;
}

bool write_at(HANDLE file, std::int64_t offset, const Bytes& bytes) {
  DWORD put = 0;
  return move_to(file, offset) &&
         WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr) &&
         put == bytes.size();
}

Bytes read_at(HANDLE file, std::int64_t offset, std::size_t count) {
  Bytes bytes(count);
  DWORD got = 0;
  if (!move_to(file, offset) ||
      !ReadFile(file, bytes.data(), static_cast<DWORD>(count), &got, nullptr))
    got = 0;
  bytes.resize(got);
  return bytes;
}

// A valid 24-bit header for a file of `length` bytes.
Bytes header_of(std::uint32_t seed) {
  // The file size (at 2) and the image size (at 34) are never read by a
  // job; they are set as a bitmap writer would.
  Bytes header = prefix(make_bmp(0, 0, 24, seed), offset::pixels);
  header = with_u32(header, 2, static_cast<std::uint32_t>(length));
  header = with_u32(header, offset::width, 20000);
  header = with_u32(header, offset::height, 33333);
  return with_u32(header, 34, static_cast<std::uint32_t>(length - static_cast<std::int64_t>(offset::pixels)));
}

// The header and the blocks; the rest of the file is never written, a hole
// where the file system has them (NTFS once marked sparse; ext4 under
// wine), so the pair costs a few MiB of disk.
void make_sparse(const char* name, const Bytes& header, std::uint32_t seed) {
  HANDLE file = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << name << ": " << GetLastError();
  DWORD ignored = 0;
  DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
  EXPECT_TRUE(write_at(file, 0, header));
  for (std::size_t i = 0; i < std::size(blocks_at); ++i)
    EXPECT_TRUE(write_at(file, blocks_at[i], pattern(seed + static_cast<std::uint32_t>(i), block)));
  LARGE_INTEGER size{};
  EXPECT_TRUE(GetFileSizeEx(file, &size));
  EXPECT_EQ(size.QuadPart, length);
  CloseHandle(file);
}

PROCESS_MEMORY_COUNTERS memory() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return counters;
}

TEST(BigPair, MixesTwoBillionBytesWithoutGrowing) {
  const kolmu_function kolmu = load_kolmu();
  ASSERT_NE(kolmu, nullptr) << "cannot load " << KOLMU_LIBRARY;
  ScratchDir dir("big");
  // The output is written in full: a disk without room for it says nothing
  // about the library.
  const std::uintmax_t room = std::filesystem::space(dir.path()).available;
  if (room < std::uintmax_t{2'200'000'000})
    GTEST_SKIP() << "needs 2.2 GB free for the output; " << room << " bytes are";
  const Bytes header = header_of(1);
  make_sparse("a.bmp", header, 10);
  make_sparse("b.bmp", header_of(2), 20);
  const PROCESS_MEMORY_COUNTERS before = memory();
  LARGE_INTEGER frequency{}, start{}, end{};
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  const std::string answer = call_checked(kolmu, "a.bmp b.bmp 37");
  QueryPerformanceCounter(&end);
  const PROCESS_MEMORY_COUNTERS after = memory();
  // Against the working set before the call, not its earlier peak: what the
  // job itself held at its most.
  const double growth_mib =
      (static_cast<double>(after.PeakWorkingSetSize) - static_cast<double>(before.WorkingSetSize)) /
      (1 << 20);
  std::printf("[ figures  ] %s in %.1f s; peak working set %.1f MiB above the %.1f MiB before\n",
              answer.c_str(), static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart),
              growth_mib, static_cast<double>(before.WorkingSetSize) / (1 << 20));
  ASSERT_EQ(answer, "OK: .");
  EXPECT_LE(growth_mib, 16.0);

  HANDLE output = CreateFileA("kolmu.bmp", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(output, INVALID_HANDLE_VALUE) << GetLastError();
  LARGE_INTEGER size{};
  EXPECT_TRUE(GetFileSizeEx(output, &size));
  EXPECT_EQ(size.QuadPart, length);
  EXPECT_EQ(read_at(output, 0, header.size()), header);
  for (std::size_t i = 0; i < std::size(blocks_at); ++i) {
    const Bytes first = pattern(10 + static_cast<std::uint32_t>(i), block);
    const Bytes second = pattern(20 + static_cast<std::uint32_t>(i), block);
    Bytes want(block);
    for (std::size_t j = 0; j < block; ++j) want[j] = static_cast<unsigned char>(weigh(first[j], second[j], percent));
    EXPECT_EQ(read_at(output, blocks_at[i], block), want) << "block at " << blocks_at[i];
  }
  EXPECT_EQ(read_at(output, length / 4, block), Bytes(block, 0)) << "the hole";
  CloseHandle(output);
  EXPECT_TRUE(DeleteFileA("kolmu.bmp")) << GetLastError();
}

}  // namespace
}  // namespace kolmu_impl::test
