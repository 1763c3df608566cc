#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
// rand_s: random bits from the system, with no generator state of our own.
#define _CRT_RAND_S
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
  HANDLE release() noexcept { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE handle_;
};

// ReadFile and WriteFile count in DWORDs; files stay below 2 GiB, but the
// loops do not rely on it.
constexpr std::size_t max_chunk = std::size_t{1} << 30;

// How long a replacement is retried while something holds kolmu.bmp open.
constexpr ULONGLONG replace_patience_ms = 2000;

// ---- Names ----------------------------------------------------------------

bool is_separator(char c) noexcept { return c == '\\' || c == '/'; }

bool is_drive(const char* name) noexcept {
  const char c = name[0];
  return ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && name[1] == ':';
}

// The code page the A functions read names in.
UINT file_code_page() noexcept { return ::AreFileApisANSI() ? CP_ACP : CP_OEMCP; }

// Where the character at `at` ends. In a double-byte code page the second
// byte of a character can be 0x5C, a backslash, so a path is walked by
// characters, never by bytes.
std::size_t next_char(const char* path, std::size_t at, UINT code_page) noexcept {
  return ::IsDBCSLeadByteEx(code_page, static_cast<BYTE>(path[at])) && path[at + 1] != '\0'
             ? at + 2
             : at + 1;
}

// The length of the drive that begins `path`: "C:" or "\\server\share";
// 0 when it begins with neither.
std::size_t root_length(const char* path, UINT code_page) noexcept {
  if (is_drive(path)) return 2;
  if (!is_separator(path[0]) || !is_separator(path[1])) return 0;
  std::size_t at = 2;
  for (int part = 0; part < 2; ++part) {  // the server, then the share
    if (part == 1) {
      if (path[at] == '\0') return 0;
      ++at;
    }
    while (path[at] != '\0' && !is_separator(path[at])) at = next_char(path, at, code_page);
  }
  return at;
}

bool ends_with_separator(const char* path, UINT code_page) noexcept {
  bool separator = false;
  for (std::size_t at = 0; path[at] != '\0'; at = next_char(path, at, code_page))
    separator = is_separator(path[at]);
  return separator;
}

std::unique_ptr<char[]> join(const char* head, std::size_t head_length, const char* name) noexcept {
  const std::size_t name_length = std::strlen(name);
  std::unique_ptr<char[]> path(new (std::nothrow) char[head_length + name_length + 1]);
  if (path) {
    std::memcpy(path.get(), head, head_length);
    std::memcpy(path.get() + head_length, name, name_length + 1);
  }
  return path;
}

// ---- Paths of any length ----------------------------------------------------

// The A functions take fewer than MAX_PATH characters, with or without the
// "\\?\" prefix. A longer path goes to the W function in its extended-length
// form, converted from the code page the A functions would have read it in.
bool fits(const char* path) noexcept { return std::strlen(path) < MAX_PATH; }

// `path` in wide characters, read as the A functions read it. With
// `extended`, also made full and normal and given the extended-length prefix
// ("\\?\C:\..." or "\\?\UNC\server\share\..."): that form has no length limit
// but is taken literally, with no "." or ".." and no forward slashes.
std::unique_ptr<wchar_t[]> widen(const char* path, bool extended) noexcept {
  const UINT code_page = file_code_page();
  const int count = ::MultiByteToWideChar(code_page, 0, path, -1, nullptr, 0);
  if (count <= 0) return nullptr;
  std::unique_ptr<wchar_t[]> wide(new (std::nothrow) wchar_t[static_cast<std::size_t>(count)]);
  if (!wide || ::MultiByteToWideChar(code_page, 0, path, -1, wide.get(), count) != count)
    return nullptr;
  if (!extended) return wide;

  constexpr wchar_t unc[] = L"\\\\?\\UNC\\";
  constexpr std::size_t room = sizeof unc / sizeof unc[0] - 1;
  const DWORD need = ::GetFullPathNameW(wide.get(), 0, nullptr, nullptr);
  if (need == 0) return nullptr;
  std::unique_ptr<wchar_t[]> full(new (std::nothrow) wchar_t[room + need]);
  if (!full) return nullptr;
  wchar_t* const text = full.get() + room;
  const DWORD length = ::GetFullPathNameW(wide.get(), need, text, nullptr);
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
    std::memmove(full.get(), start, (static_cast<std::size_t>(text - start) + length + 1) * sizeof(wchar_t));
  return full;
}

HANDLE open_file(const char* path, DWORD access, DWORD share, DWORD disposition,
                 DWORD flags = FILE_ATTRIBUTE_NORMAL) noexcept {
  if (fits(path)) return ::CreateFileA(path, access, share, nullptr, disposition, flags, nullptr);
  const std::unique_ptr<wchar_t[]> wide = widen(path, true);
  if (!wide) return INVALID_HANDLE_VALUE;
  return ::CreateFileW(wide.get(), access, share, nullptr, disposition, flags, nullptr);
}

DWORD attributes_of(const char* path) noexcept {
  if (fits(path)) return ::GetFileAttributesA(path);
  const std::unique_ptr<wchar_t[]> wide = widen(path, true);
  return wide ? ::GetFileAttributesW(wide.get()) : INVALID_FILE_ATTRIBUTES;
}

bool delete_file(const char* path) noexcept {
  if (fits(path)) return ::DeleteFileA(path) != 0;
  const std::unique_ptr<wchar_t[]> wide = widen(path, true);
  return wide && ::DeleteFileW(wide.get()) != 0;
}

// Never MOVEFILE_COPY_ALLOWED: a copy would not replace in one step.
bool move_file(const char* from, const char* to) noexcept {
  if (fits(from) && fits(to)) return ::MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0;
  const std::unique_ptr<wchar_t[]> wide_from = widen(from, true);
  const std::unique_ptr<wchar_t[]> wide_to = widen(to, true);
  return wide_from && wide_to && ::MoveFileExW(wide_from.get(), wide_to.get(), MOVEFILE_REPLACE_EXISTING) != 0;
}

// ---- Transfers -------------------------------------------------------------

FileId id_of(const BY_HANDLE_FILE_INFORMATION& info) noexcept {
  return {info.dwVolumeSerialNumber,
          std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
}

// Positioned reads, so that the handle's own file pointer plays no part.
// Zero bytes before `length` (or ERROR_HANDLE_EOF): the file shrank after it
// was measured.
bool read_all_at(HANDLE file, unsigned char* bytes, std::size_t length, std::size_t offset) noexcept {
  while (length > 0) {
    const DWORD want = static_cast<DWORD>(length < max_chunk ? length : max_chunk);
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(std::uint64_t{offset});
    at.OffsetHigh = static_cast<DWORD>(std::uint64_t{offset} >> 32);
    DWORD got = 0;
    if (!::ReadFile(file, bytes, want, &got, &at) || got == 0) return false;
    bytes += got;
    offset += got;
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

// Reserving the whole length before the first write finds a full disk
// before anything is written. A file system that cannot reserve (wine has
// none of it) is done without: the write that does not fit finds the full
// disk instead. SetEndOfFile would reserve on NTFS too, but under wine it
// only makes a sparse file, and jobs there measured no faster with either.
bool reserve(HANDLE file, std::size_t length) noexcept {
  if (length == 0) return true;
  FILE_ALLOCATION_INFO allocation{};
  allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(length);
  if (::SetFileInformationByHandle(file, FileAllocationInfo, &allocation, sizeof allocation)) return true;
  const DWORD error = ::GetLastError();
  return error == ERROR_CALL_NOT_IMPLEMENTED || error == ERROR_INVALID_FUNCTION ||
         error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED;
}

// The file's length, its pointer left where it is.
bool set_length(HANDLE file, std::size_t length) noexcept {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  return ::SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end) != 0;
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

// ---- The replacement ---------------------------------------------------------

// Another job replacing the same name, or a reader that has it open, makes
// the replacement fail for a moment with one of these; waiting helps only
// then.
bool is_transient(DWORD error, const char* name) noexcept {
  if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) return false;
  // A directory or a read-only file in the way is refused with the same
  // code, and stays in the way.
  const DWORD attributes = attributes_of(name);
  return attributes == INVALID_FILE_ATTRIBUTES ||
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) == 0;
}

// FILE_RENAME_INFO that replaces `to`, in wide characters (the call takes no
// other), or null.
struct RenameTo {
  std::unique_ptr<unsigned char[]> block;
  DWORD size = 0;
};

RenameTo rename_to(const char* to) noexcept {
  RenameTo rename;
  const std::unique_ptr<wchar_t[]> wide = widen(to, !fits(to));
  if (!wide) return rename;
  const std::size_t chars = std::wcslen(wide.get());
  constexpr std::size_t head = offsetof(FILE_RENAME_INFO, FileName);
  const std::size_t size = head + (chars + 1) * sizeof(wchar_t);
  rename.block.reset(new (std::nothrow) unsigned char[size]);
  if (!rename.block) return rename;
  FILE_RENAME_INFO info{};
  info.ReplaceIfExists = TRUE;
  info.RootDirectory = nullptr;
  info.FileNameLength = static_cast<DWORD>(chars * sizeof(wchar_t));
  std::memcpy(rename.block.get(), &info, head);
  std::memcpy(rename.block.get() + head, wide.get(), (chars + 1) * sizeof(wchar_t));
  rename.size = static_cast<DWORD>(size);
  return rename;
}

// Puts the closed file `from` in place of `to`, both full paths, in one step.
// Anything that has `to` open refuses it: another job replacing it, or a
// reader (Windows lets no file that is open be replaced). The replacement is
// then tried again, at once and then every millisecond, for about two
// seconds, so that a reader reopening the file in a loop still lets the job
// through in the moment it has it closed.
//
// Each try is one rename through a handle on `from`, opened once. Under
// wine, MoveFileEx, which opens both files again on every try, missed such
// a reader for whole seconds at a time (0 to 2 jobs of 10 got through,
// against 10 of 10 by handle); it remains the fallback where the handle
// cannot be had or the rename by handle is not supported.
bool replace(const char* from, const char* to) noexcept {
  Handle file(open_file(from, DELETE | SYNCHRONIZE, 0, OPEN_EXISTING));
  const RenameTo rename = file.valid() ? rename_to(to) : RenameTo{};
  if (!rename.block && file.valid()) ::CloseHandle(file.release());
  const ULONGLONG start = ::GetTickCount64();
  for (;;) {
    if (file.valid()) {
      if (::SetFileInformationByHandle(file.get(), FileRenameInfo, rename.block.get(), rename.size))
        return true;
    } else if (move_file(from, to)) {
      return true;
    }
    const DWORD error = ::GetLastError();
    if (!is_transient(error, to)) {
      if (!file.valid()) return false;
      ::CloseHandle(file.release());  // from here on, MoveFileEx alone
      continue;
    }
    if (::GetTickCount64() - start >= replace_patience_ms) return false;
    ::SwitchToThread();
    ::Sleep(1);
  }
}

}  // namespace

// ---- The public interface ------------------------------------------------

void FreeWindow::operator()(unsigned char* bytes) const noexcept { delete[] bytes; }

Window allocate_window(std::size_t length) noexcept {
  return Window(new (std::nothrow) unsigned char[length > 0 ? length : 1]);
}

// The current directory, taken once. It may change between the two calls;
// a longer one is asked for again. A verbatim one ("\\?\C:\...") is kept in
// its plain form, since names are joined to it as the host wrote them; the
// long-path calls add the prefix back where they need it.
Folder::Folder() noexcept {
  const UINT code_page = file_code_page();
  DWORD size = ::GetCurrentDirectoryA(0, nullptr);
  for (int attempt = 0; attempt < 4 && size > 0; ++attempt) {
    std::unique_ptr<char[]> path(new (std::nothrow) char[size + 1]);  // + a separator
    if (!path) return;
    const DWORD length = ::GetCurrentDirectoryA(size, path.get());
    if (length == 0) return;
    if (length >= size) {
      size = length;
      continue;
    }
    std::size_t kept = length;
    char* const text = path.get();
    if (std::strncmp(text, "\\\\?\\UNC\\", 8) == 0) {
      std::memmove(text + 2, text + 8, kept - 8 + 1);
      kept -= 6;
    } else if (std::strncmp(text, "\\\\?\\", 4) == 0 && is_drive(text + 4)) {
      std::memmove(text, text + 4, kept - 4 + 1);
      kept -= 4;
    }
    if (!ends_with_separator(text, code_page)) {
      text[kept++] = '\\';
      text[kept] = '\0';
    }
    root_length_ = root_length(text, code_page);
    length_ = kept;
    path_ = std::move(path);
    return;
  }
}

Folder::~Folder() = default;

// How a name is resolved against the folder:
// - "C:\x", "\\server\share\x", "\\?\..." and "\\.\..." are absolute, and
//   stay as they are;
// - "C:x" is relative to the current directory of drive C, which the folder
//   does not record: it stays as it is too;
// - "\x" is rooted on the current drive: the folder's drive goes before it;
// - anything else is relative: the folder goes before it.
// Both separators count, as they do for Windows.
std::unique_ptr<char[]> Folder::resolve(const char* name) const noexcept {
  std::size_t head = 0;
  if (path_ && !is_drive(name)) {
    if (!is_separator(name[0]))
      head = length_;
    else if (!is_separator(name[1]))
      head = root_length_;
  }
  return join(path_ ? path_.get() : "", head, name);
}

Input::~Input() {
  if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
}

bool Input::open(const Folder& folder, const char* name) noexcept {
  const std::unique_ptr<char[]> path = folder.resolve(name);
  if (!path) return false;
  // Shared with readers and writers, as the host's other programs expect.
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open at all.
  Handle file(open_file(path.get(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
  if (!file.valid()) return false;
  // Disk files only: CON, NUL, COM1 and pipes open too, and a read from
  // them could block the host.
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return false;
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart < 0 || size.QuadPart >= max_file_length)
    return false;
  handle_ = file.release();
  length_ = static_cast<std::int32_t>(size.QuadPart);
  id_ = id_of(info);
  return true;
}

bool Input::read_at(std::size_t offset, unsigned char* bytes, std::size_t count) noexcept {
  return handle_ != INVALID_HANDLE_VALUE && read_all_at(handle_, bytes, count, offset);
}

void Input::close() noexcept {
  if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE));
}

Output::~Output() {
  if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  if (temporary_) delete_file(temporary_.get());
}

bool Output::create(const Folder& folder, const char* name, std::size_t length,
                    const Input& first, const Input& second) noexcept {
  length_ = length;
  inputs_[0] = first.id();
  inputs_[1] = second.id();
  target_ = folder.resolve(name);
  if (!target_) return false;
  // A read-only kolmu.bmp is refused, as opening it for writing would be,
  // and so is a folder of that name, which no file replaces: either would
  // be found only after the whole file was written.
  const DWORD old = attributes_of(target_.get());
  if (old != INVALID_FILE_ATTRIBUTES &&
      (old & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0)
    return false;
  // CREATE_NEW and a fresh random name: concurrent jobs never share a file,
  // and a job never opens, and so never deletes, a file it did not create.
  for (int attempt = 0; attempt < 16; ++attempt) {
    char temporary[32];
    make_temporary_name(temporary, attempt);
    temporary_ = folder.resolve(temporary);
    if (!temporary_) return false;
    handle_ = open_file(temporary_.get(), GENERIC_WRITE, 0, CREATE_NEW);
    if (handle_ != INVALID_HANDLE_VALUE) return reserve(handle_, length_);
    const DWORD error = ::GetLastError();
    temporary_.reset();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
    // A folder that takes no new files, such as a program's install folder.
    if (error == ERROR_ACCESS_DENIED) return open_in_place();
    return false;
  }
  return false;
}

bool Output::write(const unsigned char* bytes, std::size_t count) noexcept {
  return handle_ != INVALID_HANDLE_VALUE && write_all(handle_, bytes, count);
}

bool Output::commit() noexcept {
  if (handle_ == INVALID_HANDLE_VALUE) return false;
  if (!::CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE))) return false;
  if (in_place_) return true;
  if (!replace(temporary_.get(), target_.get())) return false;
  temporary_.reset();
  return true;
}

// The last resort, where the folder refuses new files but kolmu.bmp itself
// may be written, as it may by anyone who opens it for writing. It is the
// one path on which a failed job can leave a damaged kolmu.bmp, so it takes
// only an existing disk file that opens for writing, never through a link
// (FILE_FLAG_OPEN_REPARSE_POINT opens the link itself, which is refused),
// and never one of the job's own inputs, which is still being read (a job
// may name its previous output, or a hard link to an input). Setting the
// length allocates it: a full disk is found before the first byte changes.
bool Output::open_in_place() noexcept {
  const HANDLE file = open_file(target_.get(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  if (file == INVALID_HANDLE_VALUE) return false;
  handle_ = file;
  in_place_ = true;
  BY_HANDLE_FILE_INFORMATION info{};
  constexpr DWORD not_a_plain_file = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  return ::GetFileType(handle_) == FILE_TYPE_DISK && ::GetFileInformationByHandle(handle_, &info) &&
         (info.dwFileAttributes & not_a_plain_file) == 0 && !(id_of(info) == inputs_[0]) &&
         !(id_of(info) == inputs_[1]) && set_length(handle_, length_);
}

// Thread cancellation is a POSIX matter: Windows threads are not cancelled
// at a point of their own choosing, so there is nothing to hold off.
CancellationHold::CancellationHold() = default;

void CancellationHold::release() const {}

}  // namespace kolmu_impl::platform
