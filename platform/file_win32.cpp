// The Windows file layer: the job's folder, its inputs and the primitives
// the output policy (output.cpp) is made of. Every path is built in wide
// characters for the W calls, and every call goes through win32_calls.h.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <utility>

#include "cancellation.h"
#include "file.h"
#include "primitives.h"
#include "win32/win32_calls.h"

namespace kolmu_impl::platform {
namespace {

// ReadFile and WriteFile count in DWORDs; files stay below 2 GiB, but the
// loops do not rely on it.
constexpr std::size_t max_chunk = std::size_t{1} << 30;

bool is_separator(wchar_t c) noexcept { return c == L'\\' || c == L'/'; }

bool is_drive(const wchar_t* name) noexcept {
  const wchar_t c = name[0];
  return ((c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z')) && name[1] == L':';
}

wchar_t upper(wchar_t c) noexcept { return c >= L'a' && c <= L'z' ? c - (L'a' - L'A') : c; }

// The length of the drive that begins `path`: "C:" or "\\server\share";
// 0 when it begins with neither.
std::size_t root_length(const wchar_t* path) noexcept {
  if (is_drive(path)) return 2;
  if (!is_separator(path[0]) || !is_separator(path[1])) return 0;
  std::size_t at = 2;
  for (int part = 0; part < 2; ++part) {  // the server, then the share
    if (part == 1) {
      if (path[at] == L'\0') return 0;
      ++at;
    }
    while (path[at] != L'\0' && !is_separator(path[at])) ++at;
  }
  return at;
}

using WidePath = std::unique_ptr<wchar_t[]>;

WidePath join(const wchar_t* head, std::size_t head_length, const wchar_t* tail) noexcept {
  const std::size_t tail_length = std::wcslen(tail);
  WidePath path(new (std::nothrow) wchar_t[head_length + tail_length + 1]);
  if (path) {
    std::memcpy(path.get(), head, head_length * sizeof(wchar_t));
    std::memcpy(path.get() + head_length, tail, (tail_length + 1) * sizeof(wchar_t));
  }
  return path;
}

// A path of MAX_PATH characters or more in its extended-length form
// ("\\?\C:\..." or "\\?\UNC\server\share\..."), made full and normal first:
// that form has no length limit but is taken literally, with no "." or ".."
// and no forward slashes. A shorter path stays as it is.
WidePath extend_if_long(WidePath path) noexcept {
  if (!path || std::wcslen(path.get()) < MAX_PATH) return path;
  constexpr wchar_t unc[] = L"\\\\?\\UNC\\";
  constexpr std::size_t room = sizeof unc / sizeof unc[0] - 1;
  const DWORD need = win::get_full_path_name(path.get(), 0, nullptr);
  if (need == 0) return nullptr;
  WidePath full(new (std::nothrow) wchar_t[room + need]);
  if (!full) return nullptr;
  wchar_t* const text = full.get() + room;
  const DWORD length = win::get_full_path_name(path.get(), need, text);
  if (length == 0 || length >= need) return nullptr;
  wchar_t* start = text;
  if (text[0] == L'\\' && text[1] == L'\\' && (text[2] == L'?' || text[2] == L'.') &&
      text[3] == L'\\') {
    // Already extended, or a device ("\\.\NUL"): as it is.
  } else if (text[0] == L'\\' && text[1] == L'\\') {
    start = text + 2 - room;  // "\\server" becomes "\\?\UNC\server"
    std::memcpy(start, unc, room * sizeof(wchar_t));
  } else {
    start = text - 4;  // "C:\" becomes "\\?\C:\"
    std::memcpy(start, unc, 4 * sizeof(wchar_t));
  }
  if (start != full.get())
    std::memmove(full.get(), start,
                 (static_cast<std::size_t>(text - start) + length + 1) * sizeof(wchar_t));
  return full;
}

// How a name is resolved against the folder:
// - "C:\x", "\\server\share\x", "\\?\..." and "\\.\..." are absolute, and
//   stay as they are;
// - "C:x" on the folder's own drive is relative to the folder, as "x" is;
//   on another drive it is relative to that drive's current directory,
//   which the folder does not record, and stays as it is;
// - "\x" is rooted on the folder's drive;
// - anything else is relative to the folder.
// Both separators count, as they do for Windows.
WidePath resolve(const FolderPlace& folder, const wchar_t* name) noexcept {
  if (!folder.path) return nullptr;
  const wchar_t* const base = folder.path.get();
  if (is_drive(name)) {
    if (is_separator(name[2])) return extend_if_long(join(L"", 0, name));
    if (folder.root_length == 2 && upper(name[0]) == upper(base[0]))
      return extend_if_long(join(base, folder.length, name + 2));
    return extend_if_long(join(L"", 0, name));
  }
  if (is_separator(name[0]))
    return extend_if_long(join(base, is_separator(name[1]) ? 0 : folder.root_length, name));
  return extend_if_long(join(base, folder.length, name));
}

// A job's name, as the A calls would read it: in the code page they use.
// A name that does not convert names no file.
WidePath resolve(const FolderPlace& folder, const char* name) noexcept {
  const int count = win::widen_name(name, nullptr, 0);
  if (count <= 0) return nullptr;
  WidePath wide(new (std::nothrow) wchar_t[static_cast<std::size_t>(count)]);
  if (!wide || win::widen_name(name, wide.get(), count) != count) return nullptr;
  return resolve(folder, wide.get());
}

FileId id_of(const BY_HANDLE_FILE_INFORMATION& info) noexcept {
  return {info.dwVolumeSerialNumber, std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
}

bool lacks_call(DWORD error) noexcept;

// The old kolmu.bmp is known by its index on its volume alone (FileId's
// device left 0): the volume's serial, which GetFileInformationByHandle
// asks the volume for, is under wine a round trip to mountmgr in another
// process, about 100 µs of the job's CPU, and a write in place (the one use
// of the index) opens the same name in the same folder again, where
// is_own_entry checks that the file system names the file it opened as the
// folder's own entry. That call reads its nFileIndex from the same class,
// so where the index comes from either, it is the same figure.
bool index_of(HANDLE file, std::uint64_t& index) noexcept {
  ULONGLONG number = 0;
  if (win::get_file_index(file, &number)) {
    index = number;
    return true;
  }
  if (!lacks_call(::GetLastError())) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!win::get_file_information(file, &info)) return false;
  index = id_of(info).index;
  return true;
}

bool set_disposition(Temporary& temporary, bool doomed) noexcept {
  FILE_DISPOSITION_INFO info{};
  info.DeleteFile = doomed ? TRUE : FALSE;
  if (!win::set_file_information(temporary.file.get(), FileDispositionInfo, &info, sizeof info))
    return false;
  temporary.doomed = doomed;
  return true;
}

// ".kolmu-" and 16 hex digits, as on POSIX.
void temporary_name(std::uint64_t bits, wchar_t (&name)[32]) noexcept {
  constexpr wchar_t head[] = L".kolmu-";
  constexpr std::size_t head_length = sizeof head / sizeof head[0] - 1;
  std::memcpy(name, head, head_length * sizeof(wchar_t));
  for (std::size_t digit = 0; digit < 16; ++digit)
    name[head_length + digit] = L"0123456789abcdef"[(bits >> (60 - 4 * digit)) & 0xF];
  std::memcpy(name + head_length + 16, L".tmp", 5 * sizeof(wchar_t));
}

// Whether a refused replacement of `path` may be kolmu.bmp in use (a
// reader, a viewer's mapping, another job that has just put its own there),
// and so worth waiting for. Sharing nothing, the probe meets any handle
// still open. One that opens, with the delete access a replacement needs,
// means the refusal was not the file's or the folder's security: a mapping,
// which holds no handle (wine and Windows both refuse a rename over a
// mapped file, with access denied), or a reader that let go a moment ago.
// It cannot be in use when there is no file, or when the file itself may
// not be deleted. Under wine the probe opens where the Unix folder or file
// refuses the rename too (wine checks no deletion at an open), so there a
// refused replacement is waited for and answered with the write text
// (README, Windows).
enum class Holder { open, maybe, none };

Holder holder_of(const wchar_t* path) noexcept {
  Handle probe(win::create_file(path, DELETE, 0, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT));
  if (probe.valid()) return Holder::maybe;
  return ::GetLastError() == ERROR_SHARING_VIOLATION ? Holder::open : Holder::none;
}

bool is_refusal(DWORD error) noexcept {
  return error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT ||
         error == ERROR_NOT_SAME_DEVICE;
}

// The rename by handle's block: FILE_RENAME_INFO and the target's path
// after it, in wide characters.
struct RenameTo {
  std::unique_ptr<unsigned char[]> block;
  DWORD size = 0;
};

RenameTo rename_to(const wchar_t* to, bool replace) noexcept {
  RenameTo rename;
  const std::size_t chars = std::wcslen(to);
  constexpr std::size_t head = offsetof(FILE_RENAME_INFO, FileName);
  const std::size_t size = head + (chars + 1) * sizeof(wchar_t);
  rename.block.reset(new (std::nothrow) unsigned char[size]);
  if (!rename.block) return rename;
  FILE_RENAME_INFO info{};
  info.ReplaceIfExists = replace ? TRUE : FALSE;
  info.RootDirectory = nullptr;
  info.FileNameLength = static_cast<DWORD>(chars * sizeof(wchar_t));
  std::memcpy(rename.block.get(), &info, head);
  std::memcpy(rename.block.get() + head, to, (chars + 1) * sizeof(wchar_t));
  rename.size = static_cast<DWORD>(size);
  return rename;
}

// Where the rename by handle is not there (XP) or not supported by the file
// system, MoveFileEx does it by name; the temporary is shared for deletion
// alone, so that the move can take it while the handle is held.
bool lacks_call(DWORD error) noexcept {
  return error == ERROR_CALL_NOT_IMPLEMENTED || error == ERROR_INVALID_FUNCTION ||
         error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_PARAMETER;
}

}  // namespace

// ---- Handles, windows, the folder -----------------------------------------

Handle::~Handle() {
  if (valid()) win::close_handle(handle_);
}

Handle& Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    if (valid()) win::close_handle(handle_);
    handle_ = other.release();
  }
  return *this;
}

bool Handle::close() noexcept { return !valid() || win::close_handle(release()) != 0; }

Temporary::~Temporary() {
  // Closing the last handle deletes a doomed file; otherwise it goes by name.
  const bool by_name = named && !doomed;
  file.close();
  if (by_name && path) win::delete_file(path.get());
}

void FreeBlock::operator()(unsigned char* bytes) const noexcept { win::release(bytes); }

// Neither heap keeps a freed block of the windows' size committed (README.md,
// "Performance"), so each job's windows are fresh pages. Under wine a
// ReadFile into a page never touched costs about twice the fault a store
// takes, so every page is written once here, before any read lands in it.
// 4 KiB is the smallest page x86 and x64 Windows use.
HeapBlock allocate_block(std::size_t length) noexcept {
  unsigned char* const bytes = win::allocate(length);
  if (bytes != nullptr)
    for (std::size_t at = 0; at < length; at += 4096) bytes[at] = 0;
  return HeapBlock(bytes);
}

// The current directory, taken once, in wide characters: the A call maps a
// folder the code page cannot spell to another name, another folder's.
// Asked first into room for any short path, which one call fills; a longer
// one answers the room it needs and is asked for again, and it may change
// between the calls. A verbatim one ("\\?\C:\...") is kept in its plain
// form, so that names join to it; extend_if_long puts the prefix back where
// it is needed.
Folder::Folder() noexcept {
  DWORD size = MAX_PATH + 1;
  for (int attempt = 0; attempt < 4 && size > 0; ++attempt) {
    WidePath path(new (std::nothrow) wchar_t[size + 1]);  // + a separator
    if (!path) return;
    const DWORD length = win::get_current_directory(size, path.get());
    if (length == 0) return;
    if (length >= size) {
      size = length;
      continue;
    }
    std::size_t kept = length;
    wchar_t* const text = path.get();
    if (std::wcsncmp(text, L"\\\\?\\UNC\\", 8) == 0) {
      std::memmove(text + 2, text + 8, (kept - 8 + 1) * sizeof(wchar_t));
      kept -= 6;
    } else if (std::wcsncmp(text, L"\\\\?\\", 4) == 0 && is_drive(text + 4)) {
      std::memmove(text, text + 4, (kept - 4 + 1) * sizeof(wchar_t));
      kept -= 4;
    }
    if (kept == 0) return;
    if (!is_separator(text[kept - 1])) {
      text[kept++] = L'\\';
      text[kept] = L'\0';
    }
    place_.root_length = root_length(text);
    place_.length = kept;
    place_.path = std::move(path);
    return;
  }
}

bool Folder::usable() const noexcept { return place_.path != nullptr; }

// ---- Inputs ------------------------------------------------------------------

// A folder does not open here (open_input), so a disk file is a regular
// one. Which file it is matters only to a write in place, which asks the
// handle then (open_in_place); the folder keeps the handle for it. Where
// the folder has no room for one more, the id is taken now, and the job's
// list of its inputs' ids carries it there instead.
bool Input::open(const Folder& folder, const char* name) noexcept {
  Handle file;
  auto attempt = [&]() noexcept { return primitive::open_input(folder.place(), name, file); };
  if (policy::while_busy(attempt) != primitive::Answer::ok) return false;
  // Disk files only: CON, NUL, COM1 and pipes open too, and a read from
  // them could block the host.
  if (win::get_file_type(file.get()) != FILE_TYPE_DISK) return false;
  LARGE_INTEGER size{};
  if (!win::get_file_size(file.get(), &size) || size.QuadPart < 0 ||
      size.QuadPart >= max_file_length)
    return false;
  const FolderPlace& place = folder.place();
  std::size_t slot = 0;
  while (slot < place.input_count && place.inputs[slot] != &file_) ++slot;
  if (slot == place.input_count && slot < FolderPlace::max_inputs)
    place.inputs[place.input_count++] = &file_;
  if (slot == FolderPlace::max_inputs) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!win::get_file_information(file.get(), &info)) return false;
    id_ = id_of(info);
  } else {
    id_ = FileId{};
  }
  file_ = std::move(file);
  length_ = static_cast<std::int32_t>(size.QuadPart);
  return true;
}

bool Input::read_at(std::size_t offset, unsigned char* bytes, std::size_t count) noexcept {
  return primitive::read_all_at(file_, offset, bytes, count) == primitive::Answer::ok;
}

void Input::close() noexcept { file_.close(); }

// ---- The primitives --------------------------------------------------------

namespace primitive {

std::uint64_t clock_ms() noexcept { return win::tick_count(); }

void pause() noexcept { win::pause(); }

// Shared with readers and writers, as the host's other programs expect.
// Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open at all.
Answer open_input(const FolderPlace& folder, const char* name, Handle& file) noexcept {
  const WidePath path = resolve(folder, name);
  if (!path) return Answer::failed;
  file = Handle(win::create_file(path.get(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL));
  return file.valid() ? Answer::ok : Answer::failed;
}

Answer look_at(const FolderPlace& folder, const char* name, OldFile& old) noexcept {
  old = OldFile{};
  const WidePath path = resolve(folder, name);
  if (!path) return Answer::failed;
  // Attributes alone: no access the file could refuse, whoever holds it
  // open. A link is looked at itself, never followed.
  Handle file(win::create_file(path.get(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS));
  if (!file.valid()) {
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Answer::ok
                                                                           : Answer::failed;
  }
  // Its attributes, and its index (index_of), each asked of the file alone;
  // XP, without the first call, answers both in the older one. Its length
  // matters only to a write in place, which measures it then. A name in a
  // folder on disk is a disk file or a folder: no device or pipe answers
  // there (under wine a Unix FIFO or device, which these calls refuse).
  FILE_ATTRIBUTE_TAG_INFO tag{};
  BY_HANDLE_FILE_INFORMATION info{};
  bool known = false;
  if (win::get_attributes(file.get(), &tag)) {
    info.dwFileAttributes = tag.FileAttributes;
  } else if (!lacks_call(::GetLastError()) || !win::get_file_information(file.get(), &info)) {
    return Answer::failed;
  } else {
    known = true;
  }
  const DWORD attributes = info.dwFileAttributes;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    old.kind = OldKind::other;  // a folder of that name: no file replaces it
  } else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    old.kind = OldKind::none;  // a link: replaced itself, never written through
  } else {
    old.id = FileId{};
    if (known)
      old.id.index = id_of(info).index;
    else if (!index_of(file.get(), old.id.index))
      return Answer::failed;
    old.kind = OldKind::regular;
    old.writable = (attributes & FILE_ATTRIBUTE_READONLY) == 0;
  }
  return Answer::ok;
}

// Only the attribute's look: Windows never refuses the access check.
Answer writable_by_ids(OldFile&) noexcept { return Answer::ok; }

// Windows has no folder that takes new entries and keeps every one.
Answer keeps_every_entry(const FolderPlace&, bool& keeps) noexcept {
  keeps = false;
  return Answer::ok;
}

Answer keeps_every_entry_by_flags(const FolderPlace&, bool& keeps) noexcept {
  keeps = false;
  return Answer::ok;
}

// From the clock, the process and thread and a count of the names drawn:
// system random bits would load a DLL inside the job (rand_s loads
// advapi32), which a host with little address space left may not survive.
// CREATE_NEW settles what collides.
std::uint64_t draw_name() noexcept {
  static volatile LONG drawn = 0;
  const unsigned long long count = static_cast<unsigned long>(::InterlockedIncrement(&drawn));
  unsigned long long bits = (win::clock_bits() ^ count << 48) * 0x9E3779B97F4A7C15ull;
  bits ^= bits >> 29;
  return bits;
}

// No file without a name: the named one is marked for deletion instead.
Answer make_unnamed(const FolderPlace&, const FileAccess*, Temporary&) noexcept {
  return Answer::lacking;
}

Answer name_unnamed(const FolderPlace&, std::uint64_t, Temporary&) noexcept {
  return Answer::failed;
}

// CREATE_NEW: concurrent jobs never share a file, and a job never opens,
// and so never deletes, a file it did not create. No read sharing keeps the
// output private until it is in place. Marked for deletion at once, so a
// killed job leaves nothing; where the mark cannot be set (XP), the file is
// removed by name.
Answer make_named(const FolderPlace& folder, std::uint64_t bits, bool, Temporary& temporary) noexcept {
  wchar_t name[32];
  temporary_name(bits, name);
  WidePath path = resolve(folder, static_cast<const wchar_t*>(name));
  if (!path) return Answer::failed;
  Handle file(win::create_file(path.get(), GENERIC_READ | GENERIC_WRITE | DELETE,
                               FILE_SHARE_DELETE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL));
  if (!file.valid()) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return Answer::taken;
    // A folder that takes no new files, such as a program's install folder.
    return is_refusal(error) ? Answer::refused : Answer::failed;
  }
  temporary.file = std::move(file);
  temporary.path = std::move(path);
  temporary.named = true;
  temporary.doomed = false;
  set_disposition(temporary, true);
  return Answer::ok;
}

// The name of a file marked for deletion stands until its last handle
// closes.
Answer give_up_name(Temporary&) noexcept { return Answer::lacking; }

// What is written is the system's to keep once WriteFile has taken it.
Answer flush(const Handle&) noexcept { return Answer::ok; }

// No other program's file is made on Windows.
Answer make_output(const FolderPlace&, const char*, Handle&) noexcept { return Answer::failed; }
// ... and so none taken away.
Answer take_away(const FolderPlace&, const char*, const Handle&, std::uint64_t) noexcept {
  return Answer::failed;
}

// Never asked: no folder here keeps every entry, so nothing is made
// directly.
Answer fits(const FolderPlace&, std::size_t) noexcept { return Answer::lacking; }

// FileAllocationInfo reserves without changing the length; below the
// length it would cut the file, so in place it never asks for less than
// the old file has. A file system that cannot reserve (wine, XP) is
// lacking: the write that does not fit finds the full disk instead.
Answer reserve(const Handle& file, std::size_t length) noexcept {
  if (length == 0) return Answer::ok;
  FILE_ALLOCATION_INFO allocation{};
  allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(length);
  if (win::set_file_information(file.get(), FileAllocationInfo, &allocation, sizeof allocation))
    return Answer::ok;
  return lacks_call(::GetLastError()) ? Answer::lacking : Answer::failed;
}

Answer reserve_in_place(const Handle& file, std::size_t length, std::int64_t old_length) noexcept {
  if (length == 0) return Answer::ok;
  FILE_ALLOCATION_INFO allocation{};
  const auto want = static_cast<LONGLONG>(length);
  allocation.AllocationSize.QuadPart = old_length > want ? old_length : want;
  if (win::set_file_information(file.get(), FileAllocationInfo, &allocation, sizeof allocation))
    return Answer::ok;
  if (lacks_call(::GetLastError())) return Answer::lacking;
  // What was got past the old file's end is given back.
  allocation.AllocationSize.QuadPart = old_length;
  win::set_file_information(file.get(), FileAllocationInfo, &allocation, sizeof allocation);
  return Answer::failed;
}

// Not measured here: the write that does not fit finds the full disk.
Answer has_room(const Handle&, std::size_t) noexcept { return Answer::ok; }

Answer write_all(const Handle& file, const unsigned char* bytes, std::size_t count) noexcept {
  while (count > 0) {
    const DWORD want = static_cast<DWORD>(count < max_chunk ? count : max_chunk);
    DWORD put = 0;
    if (!win::write_file(file.get(), bytes, want, &put, nullptr) || put == 0) return Answer::failed;
    bytes += put;
    count -= put;
  }
  return Answer::ok;
}

// Positioned reads, so that the handle's own file pointer plays no part.
// Zero bytes before the end (or ERROR_HANDLE_EOF): the file shrank after it
// was measured.
Answer read_all_at(const Handle& file, std::size_t offset, unsigned char* bytes,
                   std::size_t count) noexcept {
  while (count > 0) {
    const DWORD want = static_cast<DWORD>(count < max_chunk ? count : max_chunk);
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(std::uint64_t{offset});
    at.OffsetHigh = static_cast<DWORD>(std::uint64_t{offset} >> 32);
    DWORD got = 0;
    if (!win::read_file(file.get(), bytes, want, &got, &at) || got == 0) return Answer::failed;
    bytes += got;
    offset += got;
    count -= got;
  }
  return Answer::ok;
}

// The new file's security is what the folder gives a new file.
Answer give_access(Temporary&, const FileAccess&) noexcept { return Answer::ok; }

Answer access_not_wider(const Temporary&, const FileAccess&) noexcept { return Answer::ok; }

namespace {

// One rename through the temporary's own handle: busy while kolmu.bmp is
// in use, which the policy waits for: a reader of kolmu.bmp that reopens it
// in a loop has it closed for moments only, which a rename by name misses
// (README, readers). A refusal where nothing can be using it (there is no
// kolmu.bmp, or it may not be deleted) is answered as it is. The delete
// mark is off for the rename alone: a job killed while it waits leaves
// nothing, so a try after a busy one is made only once no handle holds
// kolmu.bmp, until then answered busy with the mark kept.
Answer rename_temporary(const FolderPlace& folder, Temporary& temporary, const char* name,
                        bool replace) noexcept {
  const WidePath target = resolve(folder, name);
  if (!target || !temporary.file.valid()) return Answer::failed;
  if (temporary.in_use && holder_of(target.get()) == Holder::open) return Answer::busy;
  const RenameTo rename = rename_to(target.get(), replace);
  if (!rename.block) return Answer::failed;
  // A file marked for deletion cannot be renamed; the mark comes back at
  // once if the rename fails, so nothing stays behind.
  if (temporary.doomed && !set_disposition(temporary, false)) return Answer::failed;
  bool moved = win::set_file_information(temporary.file.get(), FileRenameInfo, rename.block.get(),
                                         rename.size) != 0;
  DWORD error = moved ? ERROR_SUCCESS : ::GetLastError();
  if (!moved && lacks_call(error)) {
    moved = win::move_file(temporary.path.get(), target.get(), replace) != 0;
    error = moved ? ERROR_SUCCESS : ::GetLastError();
  }
  if (moved) {
    // Let go of kolmu.bmp at once: a job or reader next in line waits on it.
    temporary.named = false;
    temporary.file.close();
    return Answer::ok;
  }
  set_disposition(temporary, true);
  const Holder holder = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
                                error == ERROR_USER_MAPPED_FILE
                            ? holder_of(target.get())
                            : Holder::none;
  temporary.in_use = holder != Holder::none;
  if (temporary.in_use) return Answer::busy;
  if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return Answer::taken;
  // The folder or the file says no to a rename.
  return is_refusal(error) ? Answer::refused : Answer::failed;
}

}  // namespace

Answer name_first(const FolderPlace& folder, Temporary& temporary, const char* name) noexcept {
  return rename_temporary(folder, temporary, name, false);
}

// name_first is a rename already.
Answer name_first_by_rename(const FolderPlace&, Temporary&, const char*) noexcept {
  return Answer::lacking;
}

Answer replace(const FolderPlace& folder, Temporary& temporary, const char* name) noexcept {
  return rename_temporary(folder, temporary, name, true);
}

namespace {

// The path of an open file on its volume ("\dir\kolmu.bmp"), as the file
// system names it; lacking where the system cannot say (XP).
struct NameOf {
  std::unique_ptr<unsigned char[]> block;
  const wchar_t* text = nullptr;
  std::size_t length = 0;  // characters
};

Answer name_of(const Handle& file, NameOf& name) noexcept {
  // The longest path Windows has, and the block's head.
  constexpr DWORD size = sizeof(FILE_NAME_INFO) + 32768 * sizeof(wchar_t);
  name.block.reset(new (std::nothrow) unsigned char[size]);
  if (!name.block) return Answer::failed;
  auto* const info = reinterpret_cast<FILE_NAME_INFO*>(name.block.get());
  if (!win::get_file_name(file.get(), info, size))
    return lacks_call(::GetLastError()) ? Answer::lacking : Answer::failed;
  name.text = info->FileName;
  name.length = info->FileNameLength / sizeof(wchar_t);
  return Answer::ok;
}

// Whether `file`, opened by `path`, is the entry `path` names in its own
// folder: the file system names it as the folder followed by the name's
// last part. Wine opens a Unix symbolic link's target with no reparse
// point to show and no second link to count, and look_at saw the target's
// own id too: only the name the file system gives the open file tells it
// from the entry. The name's last part is compared with ASCII letters in
// either case, as the file system matches it.
Answer is_own_entry(const Handle& file, const wchar_t* path) noexcept {
  NameOf named;
  const Answer asked = name_of(file, named);
  if (asked != Answer::ok) return asked;
  const std::size_t length = std::wcslen(path);
  std::size_t leaf = length;
  while (leaf > 0 && !is_separator(path[leaf - 1])) --leaf;
  if (leaf == 0 || leaf == length) return Answer::failed;
  WidePath parent = join(path, leaf, L"");
  if (!parent) return Answer::failed;
  Handle folder(win::create_file(parent.get(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
  if (!folder.valid()) return Answer::failed;
  NameOf folder_named;
  if (name_of(folder, folder_named) != Answer::ok) return Answer::failed;
  std::size_t head = folder_named.length;
  const bool separated = head > 0 && is_separator(folder_named.text[head - 1]);
  if (!separated) ++head;
  const std::size_t leaf_length = length - leaf;
  if (named.length != head + leaf_length ||
      std::wmemcmp(named.text, folder_named.text, folder_named.length) != 0 ||
      (!separated && !is_separator(named.text[head - 1])))
    return Answer::refused;
  for (std::size_t i = 0; i < leaf_length; ++i)
    if (upper(named.text[head + i]) != upper(path[leaf + i])) return Answer::refused;
  return Answer::ok;
}

}  // namespace

// kolmu.bmp itself, with no write sharing for as long as the handle lives:
// a second job on this path is busy, waited for as a reader is, and then fails,
// so racing jobs leave one whole output. FILE_FLAG_OPEN_REPARSE_POINT opens
// a link itself, which is then refused; a second link to the file
// (nNumberOfLinks) would carry the mix into another name, and a file named
// otherwise than the entry (is_own_entry: a Unix link under wine) into a
// file outside the folder. One try: the wait is the policy's.
Answer open_in_place(const FolderPlace& folder, const char* name, OldFile& old,
                     const FileId* avoid, std::size_t avoid_count, Handle& file) noexcept {
  const WidePath path = resolve(folder, name);
  if (!path) return Answer::failed;
  Handle opened(win::create_file(path.get(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT));
  if (!opened.valid()) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_SHARING_VIOLATION) return Answer::busy;
    return is_refusal(error) || error == ERROR_FILE_NOT_FOUND ? Answer::refused : Answer::failed;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (win::get_file_type(opened.get()) != FILE_TYPE_DISK ||
      !win::get_file_information(opened.get(), &info))
    return Answer::failed;
  constexpr DWORD not_a_plain_file = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  const FileId id = id_of(info);
  if ((info.dwFileAttributes & not_a_plain_file) != 0 || info.nNumberOfLinks != 1 ||
      id.index != old.id.index)
    return Answer::refused;
  for (std::size_t i = 0; i < avoid_count; ++i)
    if (id == avoid[i]) return Answer::refused;
  // The inputs still open: one of them may be this file, still being read.
  // One closed is read to its end already, and nothing written here can
  // change what the job read from it.
  for (std::size_t i = 0; i < folder.input_count; ++i) {
    const Handle& input = *folder.inputs[i];
    if (!input.valid()) continue;
    BY_HANDLE_FILE_INFORMATION input_info{};
    if (!win::get_file_information(input.get(), &input_info)) return Answer::failed;
    if (id_of(input_info) == id) return Answer::refused;
  }
  switch (is_own_entry(opened, path.get())) {
    case Answer::ok:
    case Answer::lacking: break;  // XP: no file links there but hard ones
    case Answer::refused: return Answer::refused;
    default: return Answer::failed;
  }
  // Measured again now that no other job can write it.
  old.length = static_cast<std::int64_t>(std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow);
  file = std::move(opened);
  return Answer::ok;
}

// The handle shares no writing: while it is open no other job writes the
// file, so holding it is the lock.
Answer lock_in_place(const Handle&, OldFile&, const FileId*, std::size_t) noexcept {
  return Answer::ok;
}

Answer unlock(const Handle&) noexcept { return Answer::ok; }

// has_room never answers lacking here.
Answer extend_with_zeros(const Handle&, std::int64_t, std::size_t) noexcept {
  return Answer::failed;
}

Answer set_length(const Handle& file, std::size_t length) noexcept {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  if (win::set_file_information(file.get(), FileEndOfFileInfo, &end, sizeof end)) return Answer::ok;
  if (!lacks_call(::GetLastError())) return Answer::failed;
  // XP: through the file pointer, which is put back where it was.
  LONGLONG at = 0;
  return win::set_file_pointer(file.get(), 0, &at, FILE_CURRENT) &&
                 win::set_file_pointer(file.get(), static_cast<LONGLONG>(length), nullptr,
                                       FILE_BEGIN) &&
                 win::set_end_of_file(file.get()) &&
                 win::set_file_pointer(file.get(), at, nullptr, FILE_BEGIN)
             ? Answer::ok
             : Answer::failed;
}

// The file in place is open to no other writer (FILE_SHARE_READ alone), so
// it is as long as the job left it, and Windows has no file-size signal: a
// cut to the old length never grows it.
Answer cut_back(const Handle& file, std::size_t length) noexcept { return set_length(file, length); }

Answer finish(Handle& file) noexcept { return file.close() ? Answer::ok : Answer::failed; }

}  // namespace primitive

// Thread cancellation is a POSIX matter: Windows threads are not cancelled
// at a point of their own choosing, so there is nothing to hold off.
CancellationHold::CancellationHold() = default;

void CancellationHold::release() const {}

}  // namespace kolmu_impl::platform
