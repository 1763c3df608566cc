// kolmu-heap-bench.exe: what a job's two windows cost when they are taken
// from the heap for each call and given back after it, as the library must
// (it keeps no memory between calls), against two windows kept for all
// calls. Each round allocates them one way, reads FILE through them as a
// job of four windows does (two positioned ReadFile calls a window) and
// frees them; the figure is the CPU time (user + kernel, GetProcessTimes)
// of one round over that of the same rounds through kept windows.
//
//   kolmu-heap-bench.exe FILE [ROUNDS]
//
// The ways: one block of both windows from malloc (the library's), the
// same below the 32-bit heap's large-block threshold (two windows of
// 252 KiB: 504 KiB, where two of 256 KiB are 512 KiB, above 0x7F000), two
// blocks of one window each, and one block from HeapAlloc on the process
// heap; each with the reads landing in pages never touched, or with every
// page written once first. FILE must hold four windows (1 MiB).

#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "clock.h"

namespace {

using kolmu_bench::cpu_ns;

constexpr std::size_t window = std::size_t{256} << 10;
constexpr std::size_t below_threshold = std::size_t{252} << 10;
constexpr std::size_t windows_per_job = 4;

enum class Way { kept, one_block, one_block_below, two_blocks, process_heap };

struct Windows {
  unsigned char* a = nullptr;
  unsigned char* b = nullptr;
};

unsigned char* kept_block = nullptr;

Windows take(Way way, std::size_t length) {
  switch (way) {
    case Way::kept: return {kept_block, kept_block + length};
    case Way::one_block:
    case Way::one_block_below: {
      auto* block = static_cast<unsigned char*>(std::malloc(2 * length));
      return {block, block + length};
    }
    case Way::two_blocks:
      return {static_cast<unsigned char*>(std::malloc(length)), static_cast<unsigned char*>(std::malloc(length))};
    case Way::process_heap: {
      auto* block = static_cast<unsigned char*>(::HeapAlloc(::GetProcessHeap(), 0, 2 * length));
      return {block, block + length};
    }
  }
  return {};
}

void give_back(Way way, const Windows& w) {
  switch (way) {
    case Way::kept: return;
    case Way::one_block:
    case Way::one_block_below: std::free(w.a); return;
    case Way::two_blocks: std::free(w.b); std::free(w.a); return;
    case Way::process_heap: ::HeapFree(::GetProcessHeap(), 0, w.a); return;
  }
}

void read_at(HANDLE file, unsigned char* bytes, std::size_t count, std::size_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  DWORD got = 0;
  if (!::ReadFile(file, bytes, static_cast<DWORD>(count), &got, &at) || got != count) {
    std::fprintf(stderr, "kolmu-heap-bench: cannot read %zu bytes at %zu: error %lu\n", count, offset,
                 ::GetLastError());
    std::exit(1);
  }
}

// CPU nanoseconds of one round, the mean of `rounds`.
double time_way(HANDLE file, Way way, bool touch_first, long rounds) {
  const std::size_t length = way == Way::one_block_below ? below_threshold : window;
  const double start = cpu_ns();
  for (long n = 0; n < rounds; ++n) {
    const Windows w = take(way, length);
    if (w.a == nullptr || w.b == nullptr) {
      std::fputs("kolmu-heap-bench: cannot allocate two windows\n", stderr);
      std::exit(1);
    }
    if (touch_first) {
      for (std::size_t at = 0; at < length; at += 4096) w.a[at] = 0;
      for (std::size_t at = 0; at < length; at += 4096) w.b[at] = 0;
    }
    for (std::size_t i = 0; i < windows_per_job; ++i) {
      read_at(file, w.a, length, i * length);
      read_at(file, w.b, length, i * length);
    }
    give_back(way, w);
  }
  return (cpu_ns() - start) / static_cast<double>(rounds);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fputs("usage: kolmu-heap-bench FILE [ROUNDS]\n", stderr);
    return 2;
  }
  const long rounds = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 3000;
  const HANDLE file = ::CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE || rounds <= 0) {
    std::fprintf(stderr, "kolmu-heap-bench: cannot open %s: error %lu\n", argv[1], ::GetLastError());
    return 1;
  }
  kept_block = static_cast<unsigned char*>(std::malloc(2 * window));
  if (kept_block == nullptr) return 1;
  struct Row {
    const char* name;
    Way way;
  };
  const Row rows[] = {{"one block, malloc (the library's)", Way::one_block},
                      {"one block of 2 x 252 KiB, malloc", Way::one_block_below},
                      {"two blocks, malloc", Way::two_blocks},
                      {"one block, HeapAlloc(GetProcessHeap())", Way::process_heap}};
  std::printf("%zu windows read a round, %ld rounds, %zu-bit; CPU of a round over kept windows\n",
              windows_per_job, rounds, sizeof(void*) * 8);
  for (const bool touch : {false, true}) {
    const double kept = time_way(file, Way::kept, false, rounds);
    std::printf("%s:\n  kept windows                               %8.1f us a round\n",
                touch ? "every page written once before the reads" : "reads into pages never touched",
                kept / 1000.0);
    for (const Row& row : rows) {
      const double ns = time_way(file, row.way, touch, rounds);
      std::printf("  %-42s %8.1f us (+%.1f)\n", row.name, ns / 1000.0, (ns - kept) / 1000.0);
    }
  }
  ::CloseHandle(file);
  return 0;
}
