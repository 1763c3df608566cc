// A host that loads the library for each use and frees it afterwards: every
// cycle, with a job in it, must give back what it took, or such a host dies
// after enough jobs. Each cycle checks that the library is really gone, so
// that a library pinned in memory cannot pass for one that cleans up.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bmp_writer.h"
#include "fixtures.h"
#include "rules.h"
#include "scratch_dir.h"
#include "library.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace kolmu_impl::test {
namespace {


#if defined(_WIN32)

// Loads the DLL, runs one job and frees it. Returns what went wrong, or
// nothing.
std::string use_once(const std::string& path) {
  HMODULE module = LoadLibraryA(path.c_str());
  if (module == nullptr) return "LoadLibraryA failed: " + std::to_string(GetLastError());
  const auto kolmu = reinterpret_cast<kolmu_function>(
      reinterpret_cast<void*>(GetProcAddress(module, "kolmu")));
  if (kolmu == nullptr) {
    FreeLibrary(module);
    return "no kolmu export";
  }
  const std::string answer = call_checked(kolmu, "a.bmp b.bmp 25");
  if (!FreeLibrary(module)) return "FreeLibrary failed: " + std::to_string(GetLastError());
  if (GetModuleHandleA(path.c_str()) != nullptr) return "still loaded after FreeLibrary";
  if (answer != "OK: .") return "job answered: " + answer;
  return "";
}

// The TLS indexes the process can still take, counted by taking them all
// and giving them back. A library that takes one and never frees it lowers
// the count for good; at none left, the loader itself fails.
int free_tls_indexes() {
  std::vector<DWORD> taken;
  for (DWORD index; (index = TlsAlloc()) != TLS_OUT_OF_INDEXES;) taken.push_back(index);
  for (const DWORD index : taken) TlsFree(index);
  return static_cast<int>(taken.size());
}

// Committed private memory of the process: heaps, stacks, whatever a library
// allocated with VirtualAlloc. Images and mapped files are not counted.
std::size_t committed_private_bytes() {
  std::size_t sum = 0;
  MEMORY_BASIC_INFORMATION region;
  std::uintptr_t at = 0;
  while (VirtualQuery(reinterpret_cast<const void*>(at), &region, sizeof region) == sizeof region) {
    if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) sum += region.RegionSize;
    const std::uintptr_t next = reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize;
    if (next <= at) break;
    at = next;
  }
  return sum;
}

// Open handles, counted by asking about each small handle value in turn:
// both Windows and wine give out the lowest free values first, and wine
// counts none itself (GetProcessHandleCount answers 0).
int open_handles() {
  int count = 0;
  DWORD flags = 0;
  for (std::uintptr_t value = 4; value < 0x4000; value += 4)
    count += GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) ? 1 : 0;
  return count;
}

TEST(LoadAndFree, TwoThousandCyclesLeaveNoTlsIndexMemoryOrHandle) {
  constexpr int warm_up = 10;
  constexpr int cycles = 2000;
  constexpr int probe_every = 100;
  constexpr long long allowed_growth = 512 * 1024;
  ScratchDir dir{"load"};
  write_file("a.bmp", a24);
  write_file("b.bmp", b24);
  const std::string path = built_file(KOLMU_LIBRARY);
  ASSERT_EQ(GetModuleHandleA(path.c_str()), nullptr) << "loaded before the test";

  // The first jobs bring in system DLLs that stay (rand_s loads advapi32,
  // which takes a TLS index of its own); the counts start after them.
  for (int cycle = 0; cycle < warm_up; ++cycle) ASSERT_EQ(use_once(path), "") << "warm-up " << cycle;
  const int tls_before = free_tls_indexes();
  ASSERT_GT(tls_before, 0);
  const std::size_t memory_before = committed_private_bytes();
  const int handles_before = open_handles();
  int tls_after = tls_before;
  int cycle = 0;
  while (cycle < cycles) {
    ASSERT_EQ(use_once(path), "") << "cycle " << cycle;
    ++cycle;
    // Stop as soon as an index is gone: a host out of them dies.
    if (cycle % probe_every == 0 && (tls_after = free_tls_indexes()) != tls_before) break;
  }
  const long long growth = static_cast<long long>(committed_private_bytes()) -
                           static_cast<long long>(memory_before);
  const int handles_growth = open_handles() - handles_before;
  std::printf("%d cycles after %d of warm-up: %d TLS indexes taken for good, committed "
              "private memory %+lld KiB (%.2f KiB a cycle), handles %+d\n",
              cycle, warm_up, tls_before - tls_after, growth / 1024,
              static_cast<double>(growth) / 1024.0 / cycle, handles_growth);
  EXPECT_EQ(tls_after, tls_before) << "TLS indexes consumed over " << cycle << " cycles";
  EXPECT_LE(growth, allowed_growth) << "committed memory grew";
  EXPECT_EQ(handles_growth, 0) << "handles left open";
  EXPECT_EQ(cycle, cycles);
  EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(a24, b24, 25, 24));
}

#else

// Loads the library, runs one job and closes it. Returns what went wrong, or
// nothing.
std::string use_once(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::string("dlopen failed: ") + dlerror();
  const auto kolmu = reinterpret_cast<kolmu_function>(dlsym(handle, "kolmu"));
  if (kolmu == nullptr) {
    dlclose(handle);
    return "no kolmu export";
  }
  const std::string answer = call_checked(kolmu, "a.bmp b.bmp 25");
  if (dlclose(handle) != 0) return std::string("dlclose failed: ") + dlerror();
  if (void* still = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(still);
    return "still loaded after dlclose";
  }
  if (answer != "OK: .") return "job answered: " + answer;
  return "";
}

// One line of /proc/self/status, in its unit (kB for VmRSS).
long status_field(const char* name) {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long value = -1;
  const std::size_t length = std::strlen(name);
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, name, length) == 0 && line[length] == ':') {
      value = std::strtol(line + length + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(status);
  return value;
}

long open_descriptors() {
  long count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST(LoadAndFree, CyclesLeaveNoDescriptorAndNoMemory) {
  constexpr int warm_up = 10;
  constexpr int cycles = 1000;
  constexpr long allowed_growth_kib = 512;
  ScratchDir dir{"load"};
  write_file("a.bmp", a24);
  write_file("b.bmp", b24);
  const std::string path = built_file(KOLMU_LIBRARY);

  for (int cycle = 0; cycle < warm_up; ++cycle) ASSERT_EQ(use_once(path), "") << "warm-up " << cycle;
  const long rss_before = status_field("VmRSS");
  const long fds_before = open_descriptors();
  ASSERT_GT(rss_before, 0);
  for (int cycle = 0; cycle < cycles; ++cycle) ASSERT_EQ(use_once(path), "") << "cycle " << cycle;
  const long rss_growth = status_field("VmRSS") - rss_before;
  const long fds_growth = open_descriptors() - fds_before;
  std::printf("%d cycles after %d of warm-up: resident memory %+ld KiB, descriptors %+ld\n",
              cycles, warm_up, rss_growth, fds_growth);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer holds freed blocks back and shadows each new mapping of
  // the library, so resident memory grows; its leak check covers this run.
  static_cast<void>(allowed_growth_kib);
#else
  EXPECT_LE(rss_growth, allowed_growth_kib) << "resident memory grew";
#endif
  EXPECT_EQ(fds_growth, 0) << "descriptors left open";
  EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(a24, b24, 25, 24));
}

#endif

}  // namespace
}  // namespace kolmu_impl::test
