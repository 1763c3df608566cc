#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
// rand_s: random bits from the system, with no generator state of our own.
#define _CRT_RAND_S
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

#include "file.h"

namespace kolmu_impl::platform {
namespace {

class Handle {
 public:
  explicit Handle(HANDLE handle) noexcept : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) ::CloseHandle(handle_);
  }
  bool valid() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const noexcept { return handle_; }
  // Closes now, so that the result of the close can be checked.
  bool close() noexcept {
    const HANDLE handle = std::exchange(handle_, INVALID_HANDLE_VALUE);
    return ::CloseHandle(handle) != 0;
  }

 private:
  HANDLE handle_;
};

// ReadFile and WriteFile count in DWORDs; files stay below 2 GiB, but the
// loops do not rely on it.
constexpr std::size_t max_chunk = 1u << 30;

bool read_all(HANDLE file, unsigned char* bytes, std::size_t length) noexcept {
  while (length > 0) {
    const DWORD want = static_cast<DWORD>(length < max_chunk ? length : max_chunk);
    DWORD got = 0;
    // Zero bytes before `length`: the file shrank after it was measured.
    if (!::ReadFile(file, bytes, want, &got, nullptr) || got == 0) return false;
    bytes += got;
    length -= got;
  }
  return true;
}

bool write_all(HANDLE file, const unsigned char* bytes, std::size_t length) noexcept {
  while (length > 0) {
    const DWORD want = static_cast<DWORD>(length < max_chunk ? length : max_chunk);
    DWORD put = 0;
    if (!::WriteFile(file, bytes, want, &put, nullptr) || put == 0) return false;
    bytes += put;
    length -= put;
  }
  return true;
}

// A name no other program would choose: ".kolmu-" and 16 hex digits, the
// same as on POSIX. Without system random bits, the clock, process, thread
// and attempt are mixed instead; CREATE_NEW catches what still collides.
void make_temporary_name(char (&name)[32], int attempt) noexcept {
  unsigned int high = 0;
  unsigned int low = 0;
  unsigned long long r = 0;
  if (rand_s(&high) == 0 && rand_s(&low) == 0) {
    r = static_cast<unsigned long long>(high) << 32 | low;
  } else {
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    r = static_cast<unsigned long long>(now.QuadPart) * 0x9E3779B97F4A7C15ull ^
        static_cast<unsigned long long>(::GetCurrentProcessId()) << 32 ^
        static_cast<unsigned long long>(::GetCurrentThreadId()) << 16 ^
        static_cast<unsigned long long>(attempt);
  }
  std::snprintf(name, sizeof name, ".kolmu-%016llx.tmp", r);
}

// Another job replacing the same name, or a reader that has it open, makes
// MoveFileEx fail for a moment with one of these; waiting helps only then.
bool is_transient(DWORD error, const char* name) noexcept {
  if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) return false;
  // A directory or a read-only file in the way is refused with the same
  // code, and stays in the way.
  const DWORD attributes = ::GetFileAttributesA(name);
  return attributes == INVALID_FILE_ATTRIBUTES ||
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) == 0;
}

// Renames `from` over `to`, retrying with short sleeps for about two
// seconds while the failure is one that passes.
bool move_over(const char* from, const char* to) noexcept {
  DWORD pause = 1;
  DWORD waited = 0;
  for (;;) {
    // Never MOVEFILE_COPY_ALLOWED: a copy would not replace in one step.
    if (::MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING)) return true;
    if (waited >= 2000 || !is_transient(::GetLastError(), to)) return false;
    ::Sleep(pause);
    waited += pause;
    pause = pause < 50 ? pause * 2 : 50;
  }
}

}  // namespace

void FreeBuffer::operator()(unsigned char* bytes) const noexcept {
  delete[] bytes;
}

Buffer allocate_buffer(std::size_t length) noexcept {
  return Buffer(new (std::nothrow) unsigned char[length > 0 ? length : 1]);
}

bool read_file(const char* name, Buffer& bytes, std::int32_t& length) noexcept {
  // Shared with readers and writers, as the host's other programs expect.
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open at all.
  Handle file(::CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return false;
  // Disk files only: CON, NUL, COM1 and pipes open too, and a read from
  // them could block the host.
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return false;
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) return false;
  if (size.QuadPart < 0 || size.QuadPart >= max_file_length) return false;
  const auto count = static_cast<std::size_t>(size.QuadPart);
  Buffer buffer = allocate_buffer(count);
  if (!buffer || !read_all(file.get(), buffer.get(), count)) return false;
  if (!file.close()) return false;
  bytes = std::move(buffer);
  length = static_cast<std::int32_t>(count);
  return true;
}

bool replace_file(const char* name, const unsigned char* bytes,
                  std::size_t length) noexcept {
  char temporary[32];
  HANDLE raw = INVALID_HANDLE_VALUE;
  // CREATE_NEW and a fresh random name: concurrent jobs never share a file,
  // and a job never opens, and so never deletes, a file it did not create.
  for (int attempt = 0; attempt < 16 && raw == INVALID_HANDLE_VALUE; ++attempt) {
    make_temporary_name(temporary, attempt);
    raw = ::CreateFileA(temporary, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw == INVALID_HANDLE_VALUE) {
      const DWORD error = ::GetLastError();
      if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return false;
    }
  }
  if (raw == INVALID_HANDLE_VALUE) return false;
  Handle file(raw);
  const bool written = write_all(file.get(), bytes, length) && file.close() &&
                       move_over(temporary, name);
  if (!written) {
    if (file.valid()) file.close();
    ::DeleteFileA(temporary);
  }
  return written;
}

}  // namespace kolmu_impl::platform
