#pragma once

// The file system as a job needs it: the folder the job runs in, inputs read
// window by window, and one output that is written, then either put in
// place of the old one or discarded. Everything platform-specific lives
// behind here; nothing above this folder sees a descriptor or a handle.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kolmu_impl::platform {

// Files this long or longer are refused: a length must fit a signed 32-bit
// value with room to spare for the arithmetic on offsets.
inline constexpr std::int64_t max_file_length = std::int64_t{1} << 31;

// Heap memory for one window of a file. Never on the stack: a host thread
// may have a small one.
struct FreeWindow {
  void operator()(unsigned char* bytes) const noexcept;
};
using Window = std::unique_ptr<unsigned char[], FreeWindow>;

// `length` bytes, or null when they cannot be had. Never throws.
Window allocate_window(std::size_t length) noexcept;

// The folder that was current when the job began. Every relative name of
// the job is resolved against it, whatever the host does to its current
// directory meanwhile; absolute names stay absolute.
class Folder {
 public:
  Folder() noexcept;
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

 private:
  friend class Input;
  friend class Output;
#if defined(_WIN32)
  // `name` as the job's file calls take it: after the folder, after the
  // folder's drive, or as it stands (see file_win32.cpp). Null when there is
  // no memory for it.
  std::unique_ptr<char[]> resolve(const char* name) const noexcept;

  // The current directory with a trailing separator, or null when it could
  // not be taken (names are then used as they stand).
  std::unique_ptr<char[]> path_;
  std::size_t length_ = 0;
  // How much of path_ is its drive, "C:" or "\\server\share"; 0 if unknown.
  std::size_t root_length_ = 0;
#else
  int fd_;  // a directory descriptor, or AT_FDCWD when "." would not open
#endif
};

// Which file an open file is, so that the output is never written over one
// of the job's own inputs.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  bool operator==(const FileId& other) const noexcept {
    return device == other.device && index == other.index;
  }
};

// One input file, open for reading.
class Input {
 public:
  Input() noexcept = default;
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // Opens `name` in `folder`. False, with nothing held, when it cannot be
  // opened, is not a regular file (directories, FIFOs, devices and sockets
  // are refused without blocking) or is max_file_length or longer.
  bool open(const Folder& folder, const char* name) noexcept;

  // The length measured when it was opened; an input that grows later is
  // read only that far.
  std::int32_t length() const noexcept { return length_; }
  const FileId& id() const noexcept { return id_; }

  // Reads exactly `count` bytes from `offset`. False when a read fails or
  // the file ends first (it shrank after it was measured).
  bool read_at(std::size_t offset, unsigned char* bytes, std::size_t count) noexcept;

  // Closes the file once it has been read. A job closes both inputs before
  // its output replaces kolmu.bmp, which may be one of them: Windows
  // replaces no file that is open.
  void close() noexcept;

 private:
#if defined(_WIN32)
  void* handle_ = reinterpret_cast<void*>(static_cast<std::intptr_t>(-1));
#else
  int fd_ = -1;
#endif
  std::int32_t length_ = 0;
  FileId id_;
};

// The new `name` (kolmu.bmp) in a folder. Written in order from its first
// byte; until commit() succeeds the old file, if any, is as it was, and an
// Output that is not committed removes what it made when it dies, so no
// failure path needs its own clean-up.
class Output {
 public:
  Output() noexcept = default;
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Makes ready to write `length` bytes as `name` in `folder`, never over
  // `first` or `second`. False, with nothing left behind and the old `name`
  // as it was, when an existing `name` may not be written by the caller, or
  // no file could be made and its length reserved.
  bool create(const Folder& folder, const char* name, std::size_t length,
              const Input& first, const Input& second) noexcept;

  // Appends `count` bytes. False when the write fails.
  bool write(const unsigned char* bytes, std::size_t count) noexcept;

  // Puts the new file in place of the old one, which keeps its permission
  // bits (and, where allowed, its owner). False when that fails; the old
  // file is then as it was, except after the in-place last resort (see
  // file_posix.cpp and file_win32.cpp).
  bool commit() noexcept;

 private:
  bool open_in_place() noexcept;
#if !defined(_WIN32)
  bool copy_in_place() noexcept;
#endif

#if defined(_WIN32)
  void* handle_ = reinterpret_cast<void*>(static_cast<std::intptr_t>(-1));
  // Full paths of `name` and of the temporary file, built from the folder;
  // temporary_ is null once there is no file of ours to remove.
  std::unique_ptr<char[]> target_;
  std::unique_ptr<char[]> temporary_;
#else
  int fd_ = -1;
  int folder_ = -1;
  const char* name_ = nullptr;
  char temporary_[32] = {};
  // What the old `name` was when the job began: its mode and owner pass to
  // the new file.
  bool old_regular_ = false;
  unsigned int old_mode_ = 0;
  unsigned int old_owner_ = 0;
  unsigned int old_group_ = 0;
#endif
  std::size_t length_ = 0;
  FileId inputs_[2];
  bool in_place_ = false;  // writing `name` itself: nothing to discard
};

// Holds off the host's thread cancellation, and keeps its type deferred,
// from construction to release(): a job that has begun finishes or fails
// cleanly. release() gives the caller back its own state and type, and a
// cancel asked for meanwhile is then acted on: at once, by unwinding out of
// release(), if the caller takes cancellation asynchronously; else at its
// next cancellation point. So release() belongs in a frame the unwind may
// pass, with nothing left in it to clean up, and neither member is noexcept.
// It restores nothing when destroyed: a destructor is noexcept, and an
// unwind begun inside one aborts the host.
class CancellationHold {
 public:
  CancellationHold();
  CancellationHold(const CancellationHold&) = delete;
  CancellationHold& operator=(const CancellationHold&) = delete;
  void release() const;

 private:
  int state_ = 0;
  int type_ = 0;
};

}  // namespace kolmu_impl::platform
