#pragma once

// The file system as a job needs it: the folder the job runs in, inputs read
// window by window, and one output that is written, then either put in
// place of the old one or discarded. Everything platform-specific lives
// behind here; nothing above this folder sees a descriptor or a handle.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "native.h"

namespace kolmu_impl::platform::primitive {
enum class Answer;
}  // namespace kolmu_impl::platform::primitive

namespace kolmu_impl::platform {

// Files this long or longer are refused: a length must fit a signed 32-bit
// value with room to spare for the arithmetic on offsets.
inline constexpr std::int64_t max_file_length = std::int64_t{1} << 31;

// A block of heap memory: the job's windows on its files lie in one. Never
// on the stack: a host thread may have a small one.
struct FreeBlock {
  void operator()(unsigned char* bytes) const noexcept;
};
using HeapBlock = std::unique_ptr<unsigned char[], FreeBlock>;

// `length` bytes, or null when they cannot be had. Never throws.
HeapBlock allocate_block(std::size_t length) noexcept;

// The folder that was current when the job began. Every relative name of
// the job is resolved against it, whatever the host does to its current
// directory meanwhile; absolute names stay absolute. A folder that could
// not be taken is unusable: the job then opens no file at all, rather than
// follow a current directory that may change under it.
class Folder {
 public:
  Folder() noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  bool usable() const noexcept;
  const FolderPlace& place() const noexcept { return place_; }

 private:
  FolderPlace place_;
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
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // Opens `name` in `folder`. False, with nothing held, when it cannot be
  // opened, is not a regular file (directories, FIFOs, devices and sockets
  // are refused without blocking) or is max_file_length or longer. A file
  // in use (a lease being broken) is waited for as the output is, within
  // the output policy's bound, never longer.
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
  Handle file_;
  std::int32_t length_ = 0;
  FileId id_;
};

// What stands at the output's name before the job writes.
enum class OldKind { none, regular, other };

struct OldFile {
  OldKind kind = OldKind::none;
  bool writable = false;   // by the caller's effective ids
  FileId id;
  std::int64_t length = 0;
  FileAccess access;
};

// The new `name` (kolmu.bmp) in a folder. Written in order from its first
// byte; until commit() succeeds the old file, if any, is as it was (except
// on the in-place last resort, see output.cpp), and an Output that is not
// committed leaves nothing behind, whether it dies or its process is killed.
class Output {
 public:
  Output() noexcept = default;
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Makes ready to write `length` bytes as `name` in `folder`, never over a
  // file in `avoid` (the job's inputs, which may be kolmu.bmp itself). False,
  // with nothing written, when `name` is not a regular file or one the
  // caller may not write, or no file could be made and its length reserved.
  bool create(const Folder& folder, const char* name, std::size_t length, const FileId* avoid,
              std::size_t avoid_count) noexcept;

  // Appends `count` bytes. False when the write fails.
  bool write(const unsigned char* bytes, std::size_t count) noexcept;

  // Puts the new file in place of the old one, with the old one's access.
  // `scratch` is memory the job no longer needs: a copy in place after a
  // refused replacement goes through it, so a job never holds more than
  // its own windows. False when that fails, and also when the new file
  // stands but its last close reported an error.
  bool commit(unsigned char* scratch, std::size_t scratch_length) noexcept;

 private:
  bool look_at_old() noexcept;
  primitive::Answer name_first() noexcept;
  bool finish_temporary() noexcept;
  bool copy_back(unsigned char* scratch, std::size_t scratch_length) noexcept;
  bool copy(const Handle& source, const Handle& target, unsigned char* scratch,
            std::size_t scratch_length) noexcept;
  bool move_to_named(unsigned char* scratch, std::size_t scratch_length) noexcept;
  bool prepare_in_place() noexcept;  // opens, locks and reserves; writes nothing
  bool make_directly() noexcept;
  bool room_for(std::size_t growth) noexcept;
  bool keeps_every_entry() noexcept;  // the folder's append-only flag, asked once
  bool finish_in_place() noexcept;

  const FolderPlace* folder_ = nullptr;
  const char* name_ = nullptr;
  std::size_t length_ = 0;
  OldFile old_;
  static constexpr std::size_t max_avoided = 2;  // a job's two inputs
  FileId avoid_[max_avoided];
  std::size_t avoid_count_ = 0;
  Temporary temporary_;
  bool unnamed_ = false;           // made with no name
  bool named_for_rename_ = false;  // ... and given one for the rename
  enum class Known : unsigned char { unknown, no, yes };
  Known keeps_every_entry_ = Known::unknown;
  Handle in_place_;  // kolmu.bmp itself, locked, on the last resort
  bool in_place_grown_ = false;  // its length changed for the new file
  bool committed_ = false;
};

}  // namespace kolmu_impl::platform
