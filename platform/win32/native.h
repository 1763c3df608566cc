#pragma once

// What the Windows file layer holds for the types of platform/file.h. Found
// through the include directory CMake picks for this platform; nothing
// above platform/ looks inside these. No <windows.h> here: a HANDLE is a
// void*, and everything above platform/ stays free of the system's headers.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kolmu_impl::platform {

// The one owning handle: move-only, closed when it dies.
class Handle {
 public:
  Handle() noexcept = default;
  explicit Handle(void* handle) noexcept : handle_(handle) {}
  ~Handle();
  Handle(Handle&& other) noexcept : handle_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  bool valid() const noexcept { return handle_ != invalid(); }
  void* get() const noexcept { return handle_; }
  void* release() noexcept {
    void* const handle = handle_;
    handle_ = invalid();
    return handle;
  }
  // Closes now, and says whether the close reported an error.
  bool close() noexcept;

 private:
  static void* invalid() noexcept { return reinterpret_cast<void*>(~std::uintptr_t{0}); }
  void* handle_ = invalid();
};

// The job's folder: one UTF-16 snapshot of the current directory, taken
// when the job began, with a trailing separator. Null when it could not be
// taken (the job then opens nothing at all).
struct FolderPlace {
  std::unique_ptr<wchar_t[]> path;
  std::size_t length = 0;       // characters, without the terminator
  std::size_t root_length = 0;  // how much of it is its drive, "C:" or "\\server\share"
  // The handles of the job's inputs opened in this folder, while they are
  // open: which file each is, asked only where kolmu.bmp is to be written
  // in place (the file's id costs a volume query, which under wine is a
  // round trip to another process). Each lives in its Input, which the job
  // declares after its folder, and so closes before it.
  static constexpr std::size_t max_inputs = 2;
  mutable const Handle* inputs[max_inputs] = {};
  mutable std::size_t input_count = 0;
};

// The temporary output: opened with no read sharing, and marked for
// deletion while it is written so that the system removes it if the
// process dies. `named` while a file of ours stands at `path`; it is then
// removed when this dies, by that mark or by name.
struct Temporary {
  Temporary() noexcept = default;
  ~Temporary();
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;

  Handle file;
  std::unique_ptr<wchar_t[]> path;
  bool named = false;
  bool doomed = false;  // its delete disposition is set
  bool in_use = false;  // its last rename met kolmu.bmp in use
};

// What the new kolmu.bmp takes over from the old one: nothing. A file
// renamed into the folder keeps the security it was made with, which the
// folder's inheritable entries gave it, as a file saved by any program does.
struct FileAccess {};

}  // namespace kolmu_impl::platform
