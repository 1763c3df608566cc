#pragma once

// The narrow steps the output policy (output.cpp) is made of, one set per
// platform (file_posix.cpp, file_win32.cpp). Each does one thing and says
// how it went; none decides what to do next: every fallback is the policy's.

#include <cstddef>
#include <cstdint>

#include "file.h"

namespace kolmu_impl::platform::primitive {

enum class Answer {
  ok,
  taken,    // the name exists already
  refused,  // the folder or file system says no to this way; another may
            // work (no new files, no replacement, read-only for the folder)
  failed,   // anything else
};

// What stands at `name`, never following a link (a link is replaced, not
// written through, so it counts as none), and whether the caller may write
// it, judged by the effective ids. failed when it cannot be looked at.
Answer look_at(const FolderPlace& folder, const char* name, OldFile& old) noexcept;

// True where replacing an entry is refused by the folder itself though new
// entries are allowed (an append-only folder): a temporary name made there
// could never be removed.
bool keeps_every_entry(const FolderPlace& folder) noexcept;

// A new temporary file in the folder, private to the caller (mode 0600, or
// shared with no reader) and, where the system allows, removed by the
// system if the process dies. `private_mode` false: no old file's access
// will be given to it, and it is made with the folder's defaults.
Answer make_temporary(const FolderPlace& folder, bool private_mode, Temporary& temporary) noexcept;

// Reserves `length` bytes from the start of `file`. `keep_size`: the file's
// length stays as it was, and on failure whatever was got is given back.
// A file system that cannot reserve is ok; a length past the process's
// file-size limit is failed, before anything could raise a signal.
Answer reserve(const Handle& file, std::size_t length, bool keep_size,
               std::int64_t old_length) noexcept;

// Appends all of `bytes`; reads all of `count` bytes at `offset`.
Answer write_all(const Handle& file, const unsigned char* bytes, std::size_t count) noexcept;
Answer read_all_at(const Handle& file, std::size_t offset, unsigned char* bytes,
                   std::size_t count) noexcept;

// Gives the temporary the old file's access, just before it takes its
// place. The owner is best effort: a file that cannot be given away stays
// the caller's.
Answer give_access(Temporary& temporary, const FileAccess& access) noexcept;

// Puts the temporary at `name`. `replace` false: only where nothing stands
// (taken if something does). refused: the folder will not have this entry
// replaced (another user's file in a sticky folder, a mount point).
Answer put_in_place(const FolderPlace& folder, Temporary& temporary, const char* name,
                    bool replace) noexcept;

// Opens `name` itself for the in-place last resort: a regular file with
// one link, reached without a link, the file look_at saw, held under an
// exclusive lock for as long as the handle lives; old.length is measured
// again once the lock is held. refused when it is none
// of these or is one of `avoid`.
Answer open_in_place(const FolderPlace& folder, const char* name, OldFile& old,
                     const FileId* avoid, std::size_t avoid_count, Handle& file) noexcept;

// Cuts `file` to `length`.
Answer set_length(const Handle& file, std::size_t length) noexcept;

// Makes the in-place write final. A close that reports an error is failed.
Answer finish(Handle& file) noexcept;

}  // namespace kolmu_impl::platform::primitive
