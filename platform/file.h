#pragma once

// The file system as a job needs it: the folder the job runs in, inputs read
// window by window, and one output that is written, then either put in
// place of the old one or discarded. Everything platform-specific lives
// behind here; nothing above this folder sees a descriptor or a handle.

#include <cassert>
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

// Memory the job no longer needs, that the output's copies go through, so
// that a job never holds more than its own windows. Never empty, since a
// copy through no bytes would never end: made only of a block that was
// had and a length of at least one byte of it (a job's windows are at
// least its headers long), which every build with tests checks.
class Scratch {
 public:
  Scratch(const HeapBlock& block, std::size_t length) noexcept
      : bytes_(block.get()), length_(length) {
    assert(bytes_ != nullptr && length_ > 0);
  }
  unsigned char* bytes() const noexcept { return bytes_; }
  std::size_t length() const noexcept { return length_; }

 private:
  unsigned char* bytes_;
  std::size_t length_;
};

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
  static constexpr std::size_t job_inputs = 2;
  bool create(const Folder& folder, const char* name, std::size_t length,
              const FileId (&avoid)[job_inputs]) noexcept;

  // Appends `count` bytes. False when the write fails, as it does after a
  // create() that failed.
  bool write(const unsigned char* bytes, std::size_t count) noexcept;

  // Puts the new file in place of the old one, with the old one's access.
  // A copy in place after a refused replacement goes through `scratch`.
  // False when that fails, after a create() that failed, and also when
  // the new file stands but its last close reported an error.
  bool commit(const Scratch& scratch) noexcept;

 private:
  bool look_at_old() noexcept;
  primitive::Answer name_first() noexcept;
  bool finish_temporary() noexcept;
  bool copy_back(const Scratch& scratch) noexcept;
  bool copy(const Handle& source, const Handle& target, const Scratch& scratch) noexcept;
  bool move_to_named(const Scratch& scratch) noexcept;
  bool prepare_in_place() noexcept;  // opens, locks and reserves; writes nothing
  bool make_directly() noexcept;
  bool room_for(std::size_t growth) noexcept;
  bool keeps_every_entry() noexcept;  // the folder's append-only flag, asked once
  bool finish_in_place() noexcept;

  const FolderPlace* folder_ = nullptr;
  const char* name_ = nullptr;
  std::size_t length_ = 0;
  OldFile old_;
  FileId avoid_[job_inputs];
  Temporary temporary_;
  bool unnamed_ = false;  // made with no name
  // maybe: its flags could not be read, so it is taken to keep them.
  enum class Known : unsigned char { unknown, no, yes, maybe };
  Known keeps_every_entry_ = Known::unknown;
  Handle in_place_;  // kolmu.bmp itself, locked, on the last resort; closed once finished
  bool in_place_grown_ = false;  // its length changed for the new file
  bool made_in_doubt_ = false;   // made at its name where the folder is Known::maybe
};

}  // namespace kolmu_impl::platform
