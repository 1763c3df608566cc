// kolmu-bound.exe: the least any design of a Windows job must do with the
// files, and nothing more, as bench/bound.cpp is for POSIX. It opens both
// inputs, reads them through two windows of a job's size with positioned
// reads, makes a new file, reserves the output's length, writes the output
// from the first window and renames the new file over an existing OUT
// through its own handle. No checks, no header, no arithmetic, no choice of name, no wait
// for a reader. A job's time over this program's is what kolmu.dll adds,
// the mix included.
//
// That leaves out the one thing every design must also do, mix the pixels;
// --mix puts it in, as in bench/bound.cpp: the library's own kernel, the
// widest this CPU has, on each window past the 54 header bytes.
//
//   kolmu-bound.exe [--window BYTES] [--jobs N [--fresh-windows]] [--mix PERCENT] FIRST SECOND OUT
//
// --window  the window's length (default: the library's window_length)
// --jobs    N jobs in a row in this one process, the windows allocated once;
//           prints the mean wall and CPU (user + kernel) time of one job in
//           nanoseconds, as kolmu-job-loop.exe does for the library
// --fresh-windows
//           with --jobs: both windows taken from the heap as one block for
//           each job and freed after it, as a library call must, since it
//           holds no memory between calls (neither wine's heap nor the
//           Windows heap keeps a freed block of this size committed, so
//           every job faults in fresh pages; each is written once first, as
//           the library does)
// --mix     mixes the second window into the first before each write, with
//           PERCENT (0..100) the second's weight, through blend/blend.h's
//           form for the pair's depth (read from the first window: 24 and 32
//           bits mix bytes, 16 bits words; any other depth is refused)
//
// Twelve calls a job of one window: three CreateFileW, GetFileSizeEx, two
// ReadFile, the reservation, WriteFile, the rename, three CloseHandle. A
// file system that cannot reserve (wine) answers that call with a failure,
// which is ignored, as the library ignores it. OUT must exist already.
// Exits 0, or 1 with a message when a call fails.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "bitmap/bitmap.h"
#include "blend/blend.h"
#include "clock.h"

namespace {

using kolmu_bench::cpu_ns;
using kolmu_bench::now_ns;

[[noreturn]] void fail(const char* what, const std::wstring& name) {
  std::fprintf(stderr, "kolmu-bound: %s %ls: error %lu\n", what, name.c_str(), ::GetLastError());
  std::exit(1);
}

std::wstring wide(const char* text) {
  const int chars = ::MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(chars > 0 ? chars : 1), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, text, -1, &out[0], chars);
  out.resize(out.size() - 1);
  return out;
}

std::wstring full_path(const std::wstring& name) {
  const DWORD chars = ::GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  std::wstring out(chars, L'\0');
  if (chars == 0 || ::GetFullPathNameW(name.c_str(), chars, &out[0], nullptr) == 0) fail("cannot name", name);
  out.resize(out.size() - 1);
  return out;
}

void read_at(HANDLE file, unsigned char* bytes, std::size_t count, std::uint64_t offset,
             const std::wstring& name) {
  while (count > 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!::ReadFile(file, bytes, static_cast<DWORD>(count), &got, &at) || got == 0) fail("cannot read", name);
    bytes += got;
    offset += got;
    count -= got;
  }
}

void write_all(HANDLE file, const unsigned char* bytes, std::size_t count, const std::wstring& name) {
  while (count > 0) {
    DWORD put = 0;
    if (!::WriteFile(file, bytes, static_cast<DWORD>(count), &put, nullptr) || put == 0) fail("cannot write", name);
    bytes += put;
    count -= put;
  }
}

struct Job {
  std::wstring first, second, temporary;
  // FILE_RENAME_INFO with the full path of OUT after it.
  std::unique_ptr<unsigned char[]> rename;
  DWORD rename_size = 0;
  std::int32_t percent = -1;  // no mixing
};

// The job's choice of form for a depth, from the header at the start of
// the first window; only a whole header is looked at.
kolmu_impl::Mix depth_form(const unsigned char* start, std::size_t count, const std::wstring& name) {
  ::SetLastError(ERROR_INVALID_DATA);
  if (count < kolmu_impl::offset::pixels) fail("has no whole header:", name);
  const unsigned bits = start[kolmu_impl::offset::bits_per_pixel] |
                        static_cast<unsigned>(start[kolmu_impl::offset::bits_per_pixel + 1]) << 8;
  if (const kolmu_impl::Mix mix = kolmu_impl::mix_for(static_cast<std::uint16_t>(bits))) return mix;
  fail("has a depth no job mixes:", name);
}

void prepare_rename(Job& job, const std::wstring& out) {
  const std::size_t head = offsetof(FILE_RENAME_INFO, FileName);
  job.rename_size = static_cast<DWORD>(head + (out.size() + 1) * sizeof(wchar_t));
  job.rename.reset(new unsigned char[job.rename_size]);
  FILE_RENAME_INFO info{};
  info.ReplaceIfExists = TRUE;
  info.RootDirectory = nullptr;
  info.FileNameLength = static_cast<DWORD>(out.size() * sizeof(wchar_t));
  std::memcpy(job.rename.get(), &info, head);
  std::memcpy(job.rename.get() + head, out.c_str(), (out.size() + 1) * sizeof(wchar_t));
}

HANDLE open_input(const std::wstring& name) {
  const HANDLE file = ::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail("cannot open", name);
  return file;
}

// With `a` null, both windows come from the heap for this job alone, as one
// block of the library's size for the pair (--fresh-windows).
void run_job(const Job& job, unsigned char* a, unsigned char* b, std::size_t window) {
  const HANDLE first = open_input(job.first);
  const HANDLE second = open_input(job.second);
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(first, &size)) fail("cannot measure", job.first);
  const auto length = static_cast<std::uint64_t>(size.QuadPart);
  std::unique_ptr<unsigned char[]> fresh;
  if (a == nullptr) {
    if (length < window) window = static_cast<std::size_t>(length > 0 ? length : 1);
    fresh.reset(new (std::nothrow) unsigned char[2 * window]);
    if (!fresh) fail("cannot allocate", L"two windows");
    // Each page written once before a read lands in it, as the library
    // does: under wine that faults it in for half of what a ReadFile pays.
    for (std::size_t at = 0; at < 2 * window; at += 4096) fresh[at] = 0;
    a = fresh.get();
    b = fresh.get() + window;
  }

  const HANDLE out = ::CreateFileW(job.temporary.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) fail("cannot create", job.temporary);
  FILE_ALLOCATION_INFO reserve{};
  reserve.AllocationSize.QuadPart = static_cast<LONGLONG>(length);
  if (length > 0) static_cast<void>(::SetFileInformationByHandle(out, FileAllocationInfo, &reserve, sizeof reserve));
  kolmu_impl::Mix mix = nullptr;
  for (std::uint64_t at = 0; at < length; at += window) {
    const std::size_t count = length - at < window ? static_cast<std::size_t>(length - at) : window;
    read_at(first, a, count, at, job.first);
    read_at(second, b, count, at, job.second);
    if (job.percent >= 0) {
      if (at == 0) mix = depth_form(a, count, job.first);
      const std::size_t headers =
          at < kolmu_impl::offset::pixels ? kolmu_impl::offset::pixels - static_cast<std::size_t>(at) : 0;
      if (count > headers) mix(a + headers, b + headers, count - headers, job.percent);
    }
    write_all(out, a, count, job.temporary);
  }
  ::CloseHandle(second);
  ::CloseHandle(first);
  if (!::SetFileInformationByHandle(out, FileRenameInfo, job.rename.get(), job.rename_size))
    fail("cannot rename over the output from", job.temporary);
  ::CloseHandle(out);
}

int usage() {
  std::fputs("usage: kolmu-bound [--window BYTES] [--jobs N [--fresh-windows]] [--mix PERCENT] FIRST SECOND OUT\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t window = kolmu_impl::window_length;
  long jobs = 0;
  bool fresh = false;
  std::int32_t percent = -1;
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    if (std::strcmp(argv[i], "--window") == 0 && i + 1 < argc) {
      window = std::strtoul(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--jobs") == 0 && i + 1 < argc) {
      jobs = std::strtol(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--fresh-windows") == 0) {
      fresh = true;
    } else if (std::strcmp(argv[i], "--mix") == 0 && i + 1 < argc) {
      char* end = nullptr;
      const long given = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || given < 0 || given > 100) return usage();
      percent = static_cast<std::int32_t>(given);
    } else {
      return usage();
    }
  }
  if (argc - i != 3 || window == 0 || jobs < 0 || (fresh && jobs == 0)) return usage();
  // As the job's windows: whole words past whole headers, so that no 16-bit
  // word is split between two windows.
  if (percent >= 0 && (window % 2 != 0 || window < kolmu_impl::offset::pixels)) return usage();
  Job job;
  job.percent = percent;
  job.first = wide(argv[i]);
  job.second = wide(argv[i + 1]);
  const std::wstring out = full_path(wide(argv[i + 2]));
  job.temporary = out + L".bound.tmp";
  if (::GetFileAttributesW(out.c_str()) == INVALID_FILE_ATTRIBUTES) fail("needs an existing", out);
  prepare_rename(job, out);

  const std::unique_ptr<unsigned char[]> a(new (std::nothrow) unsigned char[window]);
  const std::unique_ptr<unsigned char[]> b(new (std::nothrow) unsigned char[window]);
  if (!a || !b) fail("cannot allocate", L"two windows");
  if (jobs == 0) {
    run_job(job, a.get(), b.get(), window);
    return 0;
  }
  const double start = now_ns(), start_cpu = cpu_ns();
  for (long n = 0; n < jobs; ++n) run_job(job, fresh ? nullptr : a.get(), b.get(), window);
  std::printf("%.0f ns per job, %.0f ns of CPU per job\n", (now_ns() - start) / static_cast<double>(jobs),
              (cpu_ns() - start_cpu) / static_cast<double>(jobs));
  return 0;
}
