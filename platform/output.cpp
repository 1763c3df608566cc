// How kolmu.bmp is replaced: the one policy, for every platform. Each step
// is a primitive of the platform's file layer (primitives.h) that makes one
// try and answers ok, taken, refused, busy, lacking or failed; every wait,
// every name drawn again, every fallback, and every difference between the
// platforms, is decided here.

#include "primitives.h"

namespace kolmu_impl::platform {

namespace policy {

// A file in use (a lease being broken, another job's or program's lock, a
// reader or a mapping on Windows) is waited for this long, then the job
// answers the write text and keeps the old file. Two seconds outlast a
// reader that reopens kolmu.bmp in a loop and a job next in line on the
// same file (each a few milliseconds), and are short enough for a host that
// calls from its interface thread: the file system's own lease-break time
// (45 s by default on Linux) is not, and a lock held for as long as its
// owner likes is no bound at all.
extern const unsigned wait_bound_ms = 2000;

Answer while_busy(Answer (*attempt)(void* context) noexcept, void* context) noexcept {
  Answer answer = attempt(context);
  if (answer != Answer::busy) return answer;
  const std::uint64_t start = primitive::clock_ms();
  for (;;) {
    primitive::pause();
    answer = attempt(context);
    if (answer != Answer::busy) return answer;
    // In 32 bits, so that a clock that wraps (Windows' tick count) still
    // gives the right difference.
    if (static_cast<std::uint32_t>(primitive::clock_ms() - start) >= wait_bound_ms)
      return Answer::busy;
  }
}

}  // namespace policy

namespace {

using primitive::Answer;

// How many temporary names are drawn before a job gives up: a name is
// taken only by a file of another job or program, and 16 taken in a row
// means something fills the folder with them.
constexpr int name_draws = 16;

// One try at each of up to name_draws names; taken after the last means
// every name drawn was.
template <typename Attempt>
Answer with_fresh_names(Attempt attempt) noexcept {
  for (int draw = 0; draw < name_draws; ++draw) {
    const Answer answer = attempt(primitive::draw_name());
    if (answer != Answer::taken) return answer;
  }
  return Answer::failed;
}

}  // namespace

Output::~Output() {
  // Still held, it was never finished: finish_in_place() closes it.
  if (!in_place_.valid()) return;
  // A first kolmu.bmp made at its name in a folder that was only feared to
  // keep every entry goes again, if it is still the job's own file and the
  // folder lets it go; one that stays is left empty, as below.
  if (made_in_doubt_ && primitive::take_away(*folder_, name_, in_place_, primitive::draw_name()) ==
                            Answer::ok)
    return;
  // A write in place that failed after the file was grown gives the growth
  // back: a disk it filled is not left full. Only ever a cut: a file that
  // is now shorter than it was stays so.
  if (in_place_grown_)
    primitive::cut_back(in_place_, static_cast<std::size_t>(old_.length));
  // Let go before the descriptor closes: a child the host forked meanwhile
  // holds the same description, and with it the lock, for as long as it
  // lives.
  primitive::unlock(in_place_);
}

// A folder that could not be taken needs no check of its own: the look at
// the old file finds no way there (no descriptor, no path) and fails.
bool Output::create(const Folder& folder, const char* name, std::size_t length,
                    const FileId (&avoid)[job_inputs]) noexcept {
  folder_ = &folder.place();
  name_ = name;
  length_ = length;
  for (std::size_t i = 0; i < job_inputs; ++i) avoid_[i] = avoid[i];

  if (!look_at_old()) return false;
  const bool replacing = old_.kind == OldKind::regular;

  // A folder that keeps every entry (append-only) would keep a temporary
  // name for ever, so an old kolmu.bmp there is written in place at once.
  // A first output asks only where it would need a name of its own (no
  // unnamed files) or finds kolmu.bmp made meanwhile: linked to its name,
  // it leaves none behind in either kind of folder.
  if (replacing && keeps_every_entry()) return prepare_in_place();

  switch (primitive::make_unnamed(*folder_, replacing ? &old_.access : nullptr, temporary_)) {
    case Answer::ok: unnamed_ = true; break;
    // No unnamed files here: a named one, except where that name could
    // never be removed.
    case Answer::lacking:
      if (keeps_every_entry()) return make_directly();
      switch (with_fresh_names([&](std::uint64_t bits) noexcept {
        return primitive::make_named(*folder_, bits, replacing, temporary_);
      })) {
        case Answer::ok: break;
        case Answer::refused: return replacing && prepare_in_place();
        default: return false;
      }
      break;
    // A folder that takes no new file: a program's own folder, or a
    // read-only mount with a writable kolmu.bmp bound into it.
    case Answer::refused: return replacing && prepare_in_place();
    default: return false;
  }
  // Reserving the whole length first finds a full disk, quota or file-size
  // limit before anything is written. A file system that cannot reserve is
  // written as the bytes come: a full disk then fails a write, and the
  // temporary goes.
  const Answer reserved = primitive::reserve(temporary_.file, length_);
  return reserved == Answer::ok || reserved == Answer::lacking;
}

// Asked once a job, when first needed. Folders whose file system can tell
// nothing of the attribute are taken to be ordinary: the flag is the file
// system's to keep. One whose attributes could not be read (an error, not a
// lack) may keep every entry, and takes the way that is sound in both
// kinds: no name of the job's but kolmu.bmp is made there.
bool Output::keeps_every_entry() noexcept {
  if (keeps_every_entry_ != Known::unknown) return keeps_every_entry_ == Known::yes;
  bool keeps = false;
  const Answer by_attributes = primitive::keeps_every_entry(*folder_, keeps);
  Answer asked = by_attributes;
  if (asked != Answer::ok) asked = primitive::keeps_every_entry_by_flags(*folder_, keeps);
  if (asked == Answer::lacking && by_attributes == Answer::failed) asked = Answer::failed;
  keeps_every_entry_ = asked == Answer::failed         ? Known::maybe
                       : asked == Answer::ok && keeps ? Known::yes
                                                      : Known::no;
  return keeps_every_entry_ != Known::no;
}

// The old kolmu.bmp is judged before anything is written: a folder, FIFO
// or device of that name, or a file the caller may not write, is refused
// as an open for writing would be. Root may write it, as root may any file.
bool Output::look_at_old() noexcept {
  old_ = OldFile{};
  switch (primitive::look_at(*folder_, name_, old_)) {
    case Answer::ok: break;
    // The access check itself refused (a sandbox that does not know it):
    // judged as the open that a program writing the file would make.
    case Answer::lacking:
      if (primitive::writable_by_ids(old_) != Answer::ok) return false;
      break;
    default: return false;
  }
  if (old_.kind == OldKind::other) return false;
  return old_.kind != OldKind::regular || old_.writable;
}

bool Output::write(const unsigned char* bytes, std::size_t count) noexcept {
  // After a create() that failed there is no file, and the write fails.
  const Handle& file = in_place_.valid() ? in_place_ : temporary_.file;
  return primitive::write_all(file, bytes, count) == Answer::ok;
}

bool Output::commit(const Scratch& scratch) noexcept {
  if (in_place_.valid()) return finish_in_place();
  // A file system that reports write errors only at close (NFS, SMB, FUSE:
  // a quota, the server's disk) reports them here, while the old file is
  // still in place; where a create() failed, no file is flushed either.
  if (primitive::flush(temporary_.file) != Answer::ok) return false;
  const bool replacing = old_.kind == OldKind::regular;
  if (replacing) {
    // Only now: until this moment the file was the caller's alone. A file
    // system that keeps no modes is taken as it is, if what it grants is
    // no wider than the old file's access.
    switch (primitive::give_access(temporary_, old_.access)) {
      case Answer::ok: break;
      case Answer::lacking:
        if (primitive::access_not_wider(temporary_, old_.access) != Answer::ok) return false;
        break;
      default: return false;
    }
  } else {
    switch (name_first()) {
      case Answer::ok: return finish_temporary();
      // Another job made one meanwhile, which is replaced as an old one
      // would be; where the folder keeps every entry, written in place,
      // with no name of the job's made there.
      case Answer::taken:
        if (keeps_every_entry()) return look_at_old() && copy_back(scratch);
        break;
      case Answer::unreachable: return move_to_named(scratch);
      default: return false;
    }
  }
  // rename takes a name, so an unnamed temporary gets one of its own now,
  // for as short a while as can be: a job killed before the rename leaves it.
  // Asked once: the commit that move_to_named() makes has a named one.
  if (unnamed_) {
    switch (with_fresh_names([&](std::uint64_t bits) noexcept {
      return primitive::name_unnamed(*folder_, bits, temporary_);
    })) {
      case Answer::ok: break;
      // A folder that takes no new name, or a file system without hard
      // links: the copy back needs none.
      case Answer::refused:
      case Answer::lacking: return copy_back(scratch);
      case Answer::unreachable: return move_to_named(scratch);
      default: return false;
    }
  }
  auto replace = [&]() noexcept { return primitive::replace(*folder_, temporary_, name_); };
  switch (policy::while_busy(replace)) {
    case Answer::ok: return finish_temporary();
    // The folder will not have kolmu.bmp replaced: another user's file in a
    // sticky folder, or a mount point.
    case Answer::refused: return copy_back(scratch);
    // Still in use after the bound: never written in place under a reader.
    default: return false;
  }
}

// A first kolmu.bmp takes its name directly, so that it never needs a
// temporary name: linked where the file system has hard links, else renamed
// where the system can refuse to replace, else renamed after the name was
// found free (a name taken in between is replaced, as an old output would
// be, since that is what the job was asked for).
Answer Output::name_first() noexcept {
  const Answer linked = primitive::name_first(*folder_, temporary_, name_);
  if (linked != Answer::lacking || unnamed_) return linked;
  const Answer renamed = primitive::name_first_by_rename(*folder_, temporary_, name_);
  if (renamed != Answer::lacking) return renamed;
  OldFile now;
  if (primitive::look_at(*folder_, name_, now) == Answer::failed) return Answer::failed;
  if (now.kind != OldKind::none) return Answer::taken;
  const Answer replaced = primitive::replace(*folder_, temporary_, name_);
  return replaced == Answer::ok ? Answer::ok : Answer::failed;
}

// The temporary is kolmu.bmp now. Its close is still reported: the new
// file stands, with whatever of it the file system kept (README, output).
bool Output::finish_temporary() noexcept {
  return primitive::finish(temporary_.file) == Answer::ok;
}

// The folder refuses the replacement but kolmu.bmp itself may be written.
// It is written in place from the temporary, read back through the handle
// the job holds, never by name: a name in a shared folder may meanwhile be
// anyone's file, so the temporary's own name goes first. No name of the
// job's stands while kolmu.bmp is written, for another user who may rename
// entries here to swap a file of hers in at, to be read into kolmu.bmp or
// removed as the job's own.
bool Output::copy_back(const Scratch& scratch) noexcept {
  switch (primitive::give_up_name(temporary_)) {
    case Answer::ok: break;
    // A FUSE file system keeps an open file's data only while it has a
    // name (libfuse hides an unlinked one, and some drop its data), and
    // Windows has no name to give up: the file is marked for deletion.
    case Answer::lacking: break;
    default: return false;
  }
  return prepare_in_place() && copy(temporary_.file, in_place_, scratch) &&
         finish_in_place();
}

// The whole output, from `source`'s first byte, appended to `target`
// through `scratch`, which is never empty (file.h): each step moves a byte
// at least.
bool Output::copy(const Handle& source, const Handle& target, const Scratch& scratch) noexcept {
  const std::size_t step = scratch.length();
  for (std::size_t at = 0; at < length_; at += step) {
    const std::size_t count = length_ - at < step ? length_ - at : step;
    if (primitive::read_all_at(source, at, scratch.bytes(), count) != Answer::ok ||
        primitive::write_all(target, scratch.bytes(), count) != Answer::ok)
      return false;
  }
  return true;
}

// The unnamed temporary is whole, but nothing leads to it to name it by (no
// /proc in this thread's view). Its bytes go, through the windows, to the
// file the job would have made had it known: a named temporary, reserved as
// create() reserves one, which the commit then puts in place; or, where no
// name of the job's may stand (a folder that keeps every entry, one that
// takes no new file), kolmu.bmp itself, as create() would have made or
// written it. The unnamed file goes with the job.
bool Output::move_to_named(const Scratch& scratch) noexcept {
  const Handle source = static_cast<Handle&&>(temporary_.file);
  unnamed_ = false;
  const bool replacing = old_.kind == OldKind::regular;
  bool direct = false;
  if (keeps_every_entry()) {
    if (!make_directly()) return false;
    direct = true;
  } else {
    switch (with_fresh_names([&](std::uint64_t bits) noexcept {
      return primitive::make_named(*folder_, bits, replacing, temporary_);
    })) {
      case Answer::ok: break;
      case Answer::refused:
        if (!replacing || !prepare_in_place()) return false;
        direct = true;
        break;
      default: return false;
    }
  }
  // Either way the commit finishes what the copy wrote: in place, or the
  // named temporary put in place.
  if (direct) return copy(source, in_place_, scratch) && commit(scratch);
  const Answer reserved = primitive::reserve(temporary_.file, length_);
  if (reserved != Answer::ok && reserved != Answer::lacking) return false;
  return copy(source, temporary_.file, scratch) && commit(scratch);
}

// The last resort, where the folder refuses a new file or the replacement
// of kolmu.bmp but kolmu.bmp itself may be written, as it may by anyone who
// opens it for writing. It is the one path on which a failed job can leave
// a damaged kolmu.bmp, so it takes only the regular file looked at, with one
// link, never through a link and never one of the job's own inputs, and
// holds it locked so that racing jobs leave one whole output. The length is
// reserved before the first byte is changed, the old length kept, so a full
// disk leaves the old file as it was; where nothing can be reserved, the
// file grows only into room the file system shows.
bool Output::prepare_in_place() noexcept {
  if (old_.kind != OldKind::regular) return false;
  Handle file;
  auto open = [&]() noexcept {
    return primitive::open_in_place(*folder_, name_, old_, avoid_, job_inputs, file);
  };
  if (policy::while_busy(open) != Answer::ok) return false;
  auto lock = [&]() noexcept {
    return primitive::lock_in_place(file, old_, avoid_, job_inputs);
  };
  // A check that fails once the lock is held lets it go again, before the
  // descriptor closes.
  if (const Answer locked = policy::while_busy(lock); locked != Answer::ok) {
    primitive::unlock(file);
    return false;
  }
  in_place_ = static_cast<Handle&&>(file);
  switch (primitive::reserve_in_place(in_place_, length_, old_.length)) {
    case Answer::ok: break;
    case Answer::lacking:
      if (static_cast<std::int64_t>(length_) > old_.length &&
          !room_for(length_ - static_cast<std::size_t>(old_.length)))
        return false;
      break;
    default: return false;
  }
  // Only a file that is to shrink is cut now; one that grows grows as it is
  // written (fusefat cannot extend a file by its length alone).
  if (static_cast<std::int64_t>(length_) < old_.length &&
      primitive::set_length(in_place_, length_) != Answer::ok)
    return false;
  in_place_grown_ = static_cast<std::int64_t>(length_) != old_.length;
  return true;
}

// A first kolmu.bmp in a folder that keeps every entry and has no unnamed
// files: made at its name at once, since any other name would stand there
// for ever, and so would kolmu.bmp itself: the folder refuses its removal.
// So the file-size limit and the room the file system shows are judged
// before it is made, and a job they refuse leaves nothing. Reserved, or
// grown only into room there is, before a byte is written; a job that fails
// after it is made (a write error, room taken meanwhile) leaves it empty,
// never torn: the destructor cuts it back to no bytes (README, limits).
// Where the folder's flags could not be read it may well be an ordinary
// one, which lets the file go: the destructor then takes it away, as its
// own file by identity, never by its name alone. One that finds the name
// taken meanwhile writes that file in place.
bool Output::make_directly() noexcept {
  if (primitive::fits(*folder_, length_) == Answer::refused) return false;
  Handle file;
  switch (primitive::make_output(*folder_, name_, file)) {
    case Answer::ok: break;
    case Answer::taken: return look_at_old() && prepare_in_place();
    default: return false;
  }
  in_place_ = static_cast<Handle&&>(file);
  made_in_doubt_ = keeps_every_entry_ == Known::maybe;
  old_.length = 0;
  const Answer reserved = primitive::reserve_in_place(in_place_, length_, 0);
  if (reserved == Answer::lacking) {
    if (!room_for(length_)) return false;
  } else if (reserved != Answer::ok) {
    return false;
  }
  in_place_grown_ = length_ > 0;
  return true;
}

// Where nothing can be reserved: the file grows only into room the file
// system shows. One that shows no figures at all has the growth written as
// zeros past the old end first, which changes no old byte and is cut back
// if the disk fills. One that cannot do that either (fusefat: no figures,
// no write past the end) is not grown at all: room that cannot be known
// is not taken on trust (README, limits).
bool Output::room_for(std::size_t growth) noexcept {
  switch (primitive::has_room(in_place_, growth)) {
    case Answer::ok: return true;
    case Answer::lacking:
      return primitive::extend_with_zeros(in_place_, old_.length,
                                          static_cast<std::size_t>(old_.length) + growth) ==
             Answer::ok;
    default: return false;
  }
}

// The in-place write made final: its errors found while the lock is still
// held, the lock let go, the descriptor closed.
bool Output::finish_in_place() noexcept {
  if (primitive::flush(in_place_) != Answer::ok) return false;
  primitive::unlock(in_place_);
  return primitive::finish(in_place_) == Answer::ok;
}

}  // namespace kolmu_impl::platform
