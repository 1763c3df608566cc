#pragma once

// The narrow steps the output policy (output.cpp) is made of, one set per
// platform (file_linux.cpp, file_win32.cpp). Each makes one try at one
// thing and says how it went; none waits, retries, draws another name or
// takes another way: every fallback, wait and retry is the policy's.

#include <cstddef>
#include <cstdint>

#include "file.h"

namespace kolmu_impl::platform::primitive {

enum class Answer {
  ok,
  taken,    // the name exists already
  refused,  // the folder or file system says no to this way; another may
            // work (no new files, no replacement, read-only for the folder)
  busy,     // in use right now: a lease, a lock, a reader or a mapping of
            // the file. The same try may work a moment later
  lacking,  // this file system or kernel has no such way (no hard links, no
            // O_TMPFILE, no /proc, no statx, no fallocate, no modes, an
            // access check the sandbox refuses): another way may work
  unreachable,  // an unnamed temporary that no way reaches to name it (no
                // /proc): its bytes must go to a named one
  failed,   // anything else
};

}  // namespace kolmu_impl::platform::primitive

namespace kolmu_impl::platform::policy {

using primitive::Answer;

// The longest a job waits for a file in use to be let go, in milliseconds:
// defined, with its reason, in output.cpp alone.
extern const unsigned wait_bound_ms;

// Makes `attempt` again, after a short pause, for as long as it answers
// busy and the bound has not passed; its last answer, busy if the bound ran
// out. The one wait of the library, for leases, locks and readers alike.
Answer while_busy(Answer (*attempt)(void* context) noexcept, void* context) noexcept;

template <typename Attempt>
Answer while_busy(Attempt& attempt) noexcept {
  return while_busy(
      [](void* context) noexcept { return (*static_cast<Attempt*>(context))(); }, &attempt);
}

}  // namespace kolmu_impl::platform::policy

namespace kolmu_impl::platform::primitive {

// ---- Time, for the policy's wait -----------------------------------------

// A monotonic clock in milliseconds, and a pause of about one.
std::uint64_t clock_ms() noexcept;
void pause() noexcept;

// ---- Inputs -----------------------------------------------------------------

// One try at opening an input for reading, never blocking: busy while a
// lease on it is being broken. The regular-file checks are Input::open's.
Answer open_input(const FolderPlace& folder, const char* name, Handle& file) noexcept;

// ---- Looking at the old kolmu.bmp --------------------------------------------

// What stands at `name`, never following a link (a link is replaced, not
// written through, so it counts as none), and whether the caller may write
// it, judged by the effective ids. failed when it cannot be looked at;
// lacking when all is filled in but the access check itself was refused
// (a sandbox that does not know the call): old.writable is then to be
// judged by writable_by_ids.
Answer look_at(const FolderPlace& folder, const char* name, OldFile& old) noexcept;

// Whether the caller may write the old file, judged from its mode, owner
// and group as look_at saw them and the effective ids.
Answer writable_by_ids(OldFile& old) noexcept;

// Whether replacing an entry is refused by the folder itself though new
// entries are allowed (an append-only folder): a temporary name made there
// could never be removed. Asked through the folder's attributes, or, where
// those cannot be had (lacking), through its inode flags.
Answer keeps_every_entry(const FolderPlace& folder, bool& keeps) noexcept;
Answer keeps_every_entry_by_flags(const FolderPlace& folder, bool& keeps) noexcept;

// ---- The temporary -------------------------------------------------------------

// Bits for one temporary name; a different value on each call.
std::uint64_t draw_name() noexcept;

// A new temporary file with no name, gone with the process: made with the
// mode of `access`, the old file's that it is to take, or with the folder's
// defaults where `access` is null (a first output, which keeps them). No
// other user can open a file that has no name whatever its mode, and one
// made with the mode it is to have may need no change of it at the commit
// (give_access). lacking where the file system cannot make one or it could
// never be named (no O_TMPFILE, or no way to the calling thread's own
// descriptor).
Answer make_unnamed(const FolderPlace& folder, const FileAccess* access,
                    Temporary& temporary) noexcept;

// One try at a new temporary of the name `bits` stands for; taken when
// that name exists.
Answer make_named(const FolderPlace& folder, std::uint64_t bits, bool private_mode,
                  Temporary& temporary) noexcept;

// One try at giving an unnamed temporary the name `bits` stands for, so
// that it can be renamed; taken when that name exists, lacking where the
// file system has no hard links, unreachable where nothing leads to the
// unnamed file (no /proc).
Answer name_unnamed(const FolderPlace& folder, std::uint64_t bits, Temporary& temporary) noexcept;

// Removes the temporary's name while its descriptor stays open, so that no
// name of the job's stands (before a copy back); lacking where a name
// cannot go while the file is open.
Answer give_up_name(Temporary& temporary) noexcept;

// Reserves `length` bytes for the temporary from its start. lacking where
// the file system cannot reserve; failed on a full disk, or for a length
// past the process's file-size limit, before anything could raise a signal.
Answer reserve(const Handle& file, std::size_t length) noexcept;

// Appends all of `bytes`; reads all of `count` bytes at `offset`.
Answer write_all(const Handle& file, const unsigned char* bytes, std::size_t count) noexcept;
Answer read_all_at(const Handle& file, std::size_t offset, unsigned char* bytes,
                   std::size_t count) noexcept;

// Has the file system write out what it holds of `file` and report any
// error it kept for later, as the close of the last descriptor would,
// while `file` itself stays open.
Answer flush(const Handle& file) noexcept;

// Gives the temporary the old file's access, just before it takes its
// place. The owner is best effort: a file that cannot be given away stays
// the caller's. lacking where the file system keeps no modes (FAT, exFAT):
// access_not_wider then decides.
Answer give_access(Temporary& temporary, const FileAccess& access) noexcept;

// ok when whatever access the temporary has now grants no one more than
// `access` does; refused otherwise.
Answer access_not_wider(const Temporary& temporary, const FileAccess& access) noexcept;

// ---- Putting it in place -----------------------------------------------------

// Gives the temporary `name` where nothing stands there: taken if something
// does, lacking where the file system has no hard links, unreachable as
// for name_unnamed.
Answer name_first(const FolderPlace& folder, Temporary& temporary, const char* name) noexcept;

// The same by renaming a named temporary, never replacing; lacking where
// the system cannot rename without replacing.
Answer name_first_by_rename(const FolderPlace& folder, Temporary& temporary,
                            const char* name) noexcept;

// Puts a named temporary at `name`, in place of whatever stands there.
// refused: the folder will not have this entry replaced (another user's
// file in a sticky folder, a mount point); busy: kolmu.bmp is in use.
Answer replace(const FolderPlace& folder, Temporary& temporary, const char* name) noexcept;

// ---- In place ----------------------------------------------------------------

// Makes `name` itself, new, for a first output where no temporary name may
// be made (a folder that keeps every entry); taken when it exists.
Answer make_output(const FolderPlace& folder, const char* name, Handle& file) noexcept;

// Takes away a first output that make_output() made, after the job failed,
// where `file` is still the file at `name`: moved first to a fresh name
// drawn from `bits`, never replacing, and removed only if what was moved is
// `file`; anything else found there goes back to its name. ok: it is gone;
// taken: the fresh name was; refused: the folder keeps every entry.
Answer take_away(const FolderPlace& folder, const char* name, const Handle& file,
                 std::uint64_t bits) noexcept;

// Opens `name` itself for the in-place last resort, never blocking: a
// regular file with one link, reached without a link, the file look_at saw
// and none of `avoid`; refused when it is not. busy while a lease on it is
// being broken or it is open where that stops a writer.
Answer open_in_place(const FolderPlace& folder, const char* name, OldFile& old,
                     const FileId* avoid, std::size_t avoid_count, Handle& file) noexcept;

// One try at an exclusive lock on the whole of `file`, so that racing jobs
// take turns; busy while another holds one. Once it is held the checks of
// open_in_place are made again, and old.length measured.
Answer lock_in_place(const Handle& file, OldFile& old, const FileId* avoid,
                     std::size_t avoid_count) noexcept;

// Lets the lock go, so that no other holder of the description (a child
// forked meanwhile) keeps it.
Answer unlock(const Handle& file) noexcept;

// Reserves `length` bytes of `file` without changing its length; on
// failure whatever was got past `old_length` is given back. lacking where
// the file system cannot reserve.
Answer reserve_in_place(const Handle& file, std::size_t length, std::int64_t old_length) noexcept;

// ok when the file's file system has room for `growth` more bytes; refused
// when it has not; lacking when it gives no figures to tell by.
Answer has_room(const Handle& file, std::size_t growth) noexcept;

// Writes zeros into `file` from `from` up to `to`, past its old end: the
// room a file system that can neither reserve nor show its figures has is
// found before any old byte is changed. On failure the file is cut back to
// `from`; lacking where the file system writes a file only from its start.
Answer extend_with_zeros(const Handle& file, std::int64_t from, std::size_t to) noexcept;

// Judged before a file is made that could never be removed again: refused
// where a file of `length` bytes in `folder` would pass the file-size limit
// or the room its file system shows; ok where it fits; lacking where the
// room cannot be known.
Answer fits(const FolderPlace& folder, std::size_t length) noexcept;

// Cuts or extends `file` to `length`.
Answer set_length(const Handle& file, std::size_t length) noexcept;

// Gives back what a failed job added: cuts `file` to `length` where it is
// that long or longer, and never makes it longer. A file another program
// cut meanwhile, or one longer than the file-size limit that the job cut
// first, is left as it is: growing it back would only add zeros, and past
// the limit it would raise SIGXFSZ, which ends the host.
Answer cut_back(const Handle& file, std::size_t length) noexcept;

// ---- Either ----------------------------------------------------------------

// Closes `file`: failed when the close reports an error (a write the file
// system could not make after all).
Answer finish(Handle& file) noexcept;

}  // namespace kolmu_impl::platform::primitive
