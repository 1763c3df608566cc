// A 32-bit host with little address space left: nothing in a job may load
// a DLL (rand_s loaded advapi32, several MiB, inside the first job) or need
// more than its small windows. In a process of its own, which the squeeze
// would otherwise starve.

#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bmp_writer.h"
#include "rules.h"
#include "scratch_dir.h"
#include "library.h"

namespace kolmu_impl::test {
namespace {

constexpr SIZE_T granularity = 64 * 1024;
constexpr SIZE_T left_free = 3 * 512 * 1024;  // 1.5 MiB

// Reserves every free region of the address space; returns the bases.
std::vector<void*> reserve_all() {
  std::vector<void*> reserved;
  reserved.reserve(4096);
  auto* at = reinterpret_cast<unsigned char*>(granularity);
  MEMORY_BASIC_INFORMATION info{};
  while (VirtualQuery(at, &info, sizeof info) == sizeof info) {
    auto* const next = static_cast<unsigned char*>(info.BaseAddress) + info.RegionSize;
    if (info.State == MEM_FREE) {
      const auto base = (reinterpret_cast<std::uintptr_t>(info.BaseAddress) + granularity - 1) &
                        ~std::uintptr_t{granularity - 1};
      const auto end = reinterpret_cast<std::uintptr_t>(next) & ~std::uintptr_t{granularity - 1};
      if (end > base && reserved.size() < reserved.capacity()) {
        void* const block = VirtualAlloc(reinterpret_cast<void*>(base), end - base, MEM_RESERVE,
                                         PAGE_NOACCESS);
        if (block != nullptr) reserved.push_back(block);
      }
    }
    if (next <= at) break;
    at = next;
  }
  return reserved;
}

SIZE_T free_space() {
  SIZE_T total = 0;
  auto* at = reinterpret_cast<unsigned char*>(granularity);
  MEMORY_BASIC_INFORMATION info{};
  while (VirtualQuery(at, &info, sizeof info) == sizeof info) {
    if (info.State == MEM_FREE) total += info.RegionSize;
    auto* const next = static_cast<unsigned char*>(info.BaseAddress) + info.RegionSize;
    if (next <= at) break;
    at = next;
  }
  return total;
}

// The names of the modules loaded in this process.
std::vector<std::wstring> loaded_modules() {
  std::vector<std::wstring> names;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return names;
  MODULEENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Module32FirstW(snapshot, &entry); more; more = Module32NextW(snapshot, &entry))
    names.push_back(entry.szModule);
  CloseHandle(snapshot);
  return names;
}

// Built for 32-bit hosts alone (tests/CMakeLists.txt): a 64-bit one's
// address space cannot be filled to its last MiB.
static_assert(sizeof(void*) == 4, "a test of 32-bit hosts");

TEST(AddressSpace, JobRunsWithOneAndAHalfMebibytesLeft) {
  ScratchDir dir("space");
  const Bytes a = make_bmp(201, 101, 24, 1);
  const Bytes b = make_bmp(201, 101, 24, 2);
  write_file("a.bmp", a);
  write_file("b.bmp", b);
  // The host has the library loaded, but has not run a job yet.
  const kolmu_function kolmu = load_kolmu();
  ASSERT_NE(kolmu, nullptr);
  // Its own buffer, on the stack: call_checked's would be allocated from
  // the little address space left.
  char buffer[64 + KOLMU_BUFFER_SIZE] = "a.bmp b.bmp 50";

  const std::vector<std::wstring> modules = loaded_modules();
  ASSERT_FALSE(modules.empty());
  std::vector<void*> reserved = reserve_all();
  ASSERT_FALSE(reserved.empty());
  // Give back 1.5 MiB of the largest reservation.
  std::size_t largest = 0;
  SIZE_T largest_size = 0;
  for (std::size_t i = 0; i < reserved.size(); ++i) {
    MEMORY_BASIC_INFORMATION info{};
    VirtualQuery(reserved[i], &info, sizeof info);
    if (info.RegionSize > largest_size) {
      largest = i;
      largest_size = info.RegionSize;
    }
  }
  ASSERT_GT(largest_size, left_free);
  auto* const base = static_cast<unsigned char*>(reserved[largest]);
  VirtualFree(base, 0, MEM_RELEASE);
  reserved[largest] = VirtualAlloc(base + left_free, largest_size - left_free, MEM_RESERVE, PAGE_NOACCESS);
  const SIZE_T free_before = free_space();
  const int result = kolmu(nullptr, nullptr, buffer, nullptr, 0, 0);
  for (void* block : reserved)
    if (block != nullptr) VirtualFree(block, 0, MEM_RELEASE);

  EXPECT_EQ(loaded_modules(), modules) << "the job loaded a DLL";
  std::printf("[ figures  ] %zu KiB of address space free during the job\n",
              static_cast<std::size_t>(free_before / 1024));
  EXPECT_LE(free_before, 2 * left_free);
  EXPECT_EQ(result, 3);
  EXPECT_STREQ(buffer, "OK: .");
  EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(a, b, 50, 24));
}

}  // namespace
}  // namespace kolmu_impl::test
