// How kolmu.bmp is replaced: the one policy, for every platform. Each step
// is a primitive of the platform's file layer (primitives.h) that answers
// ok, taken, refused or failed; every fallback, and every difference between
// the platforms, is decided here.

#include "primitives.h"

namespace kolmu_impl::platform {

using primitive::Answer;

bool Output::create(const Folder& folder, const char* name, std::size_t length,
                    const FileId* avoid, std::size_t avoid_count) noexcept {
  if (!folder.usable() || avoid_count > max_avoided) return false;
  folder_ = &folder.place();
  name_ = name;
  length_ = length;
  for (std::size_t i = 0; i < avoid_count; ++i) avoid_[i] = avoid[i];
  avoid_count_ = avoid_count;

  // The old kolmu.bmp is judged before anything is written: a folder, FIFO
  // or device of that name, or a file the caller may not write, is refused
  // as an open for writing would be. Root may write it, as root may any file.
  if (primitive::look_at(*folder_, name, old_) != Answer::ok) return false;
  if (old_.kind == OldKind::other) return false;
  if (old_.kind == OldKind::regular && !old_.writable) return false;
  const bool replacing = old_.kind == OldKind::regular;

  // A folder that keeps every entry (append-only) would keep a temporary
  // name for ever, so an old kolmu.bmp there is written in place at once. A
  // first one is still made whole and then named, which such a folder allows.
  if (replacing && primitive::keeps_every_entry(*folder_)) return write_in_place();

  switch (primitive::make_temporary(*folder_, replacing, temporary_)) {
    case Answer::ok: break;
    // A folder that takes no new file: a program's own folder, or a
    // read-only mount with a writable kolmu.bmp bound into it.
    case Answer::refused: return replacing && write_in_place();
    default: return false;
  }
  // Reserving the whole length first finds a full disk, quota or file-size
  // limit before anything is written.
  return primitive::reserve(temporary_.file, length_, false, 0) == Answer::ok;
}

bool Output::write(const unsigned char* bytes, std::size_t count) noexcept {
  const Handle& file = in_place_.valid() ? in_place_ : temporary_.file;
  return file.valid() && primitive::write_all(file, bytes, count) == Answer::ok;
}

bool Output::commit(unsigned char* scratch, std::size_t scratch_length) noexcept {
  if (in_place_.valid()) return primitive::finish(in_place_) == Answer::ok;
  if (!temporary_.file.valid()) return false;
  const bool replacing = old_.kind == OldKind::regular;
  if (replacing) {
    // Only now: until this moment the file was the caller's alone.
    if (primitive::give_access(temporary_, old_.access) != Answer::ok) return false;
  } else {
    // A first kolmu.bmp takes its name directly, so it never needs a
    // temporary name. taken: another job made one meanwhile, which is
    // replaced as an old one would be.
    const Answer first = primitive::put_in_place(*folder_, temporary_, name_, false);
    if (first == Answer::ok) return true;
    if (first != Answer::taken) return false;
  }
  const Answer replaced = primitive::put_in_place(*folder_, temporary_, name_, true);
  if (replaced == Answer::ok) return true;
  if (replaced != Answer::refused) return false;

  // The folder will not have kolmu.bmp replaced: another user's file in a
  // sticky folder, or a mount point. It is written in place from the
  // temporary, read back through the handle the job holds, never by name:
  // a name in a shared folder may meanwhile be anyone's file.
  if (scratch == nullptr || scratch_length == 0 || !write_in_place()) return false;
  for (std::size_t at = 0; at < length_; at += scratch_length) {
    const std::size_t count = length_ - at < scratch_length ? length_ - at : scratch_length;
    if (primitive::read_all_at(temporary_.file, at, scratch, count) != Answer::ok ||
        primitive::write_all(in_place_, scratch, count) != Answer::ok)
      return false;
  }
  return primitive::finish(in_place_) == Answer::ok;
}

// The last resort, where the folder refuses a new file or the replacement
// of kolmu.bmp but kolmu.bmp itself may be written, as it may by anyone who
// opens it for writing. It is the one path on which a failed job can leave
// a damaged kolmu.bmp, so it takes only the regular file looked at, with one
// link, never through a link and never one of the job's own inputs, and
// holds it locked so that racing jobs leave one whole output. The length is
// reserved before the first byte is changed, the old length kept, so a full
// disk leaves the old file as it was.
bool Output::write_in_place() noexcept {
  if (old_.kind != OldKind::regular) return false;
  if (primitive::open_in_place(*folder_, name_, old_, avoid_, avoid_count_, in_place_) !=
      Answer::ok)
    return false;
  return primitive::reserve(in_place_, length_, true, old_.length) == Answer::ok &&
         primitive::set_length(in_place_, length_) == Answer::ok;
}

}  // namespace kolmu_impl::platform
