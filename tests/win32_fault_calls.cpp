// Replaces platform/win32/win32_calls.cpp in kolmu_windows_fault_tests:
// every definition that file holds is here, so the linker never pulls the
// real one in.

#include "win32_fault_calls.h"

#include <new>
#include <string>

#include "platform/win32/win32_calls.h"

#include <winternl.h>

namespace kolmu_impl::test::win_faults {
namespace {

// Passes the file, handle, name and memory calls of platform::win on to Windows, but can make a
// chosen one fail first. A test arms a plan, runs the code under test and then reads the record
// through state(). Most wrappers build an Entry and ask should_fail; on true they return through
// refuse, which sets the last error, and otherwise they make the real call. The plan, the record
// and the handle map are plain globals with no lock, so calls must not overlap between threads.
Plan current;
State record;
DWORD steered_error = 0;  // the error the last steered call is to fail with; 0: its fault's
// Filled by create_file and emptied by close_handle, so that calls which get only a handle can
// still be logged with the file it belongs to.
std::map<HANDLE, Entry> handles;  // what each open handle was opened on

// Only the last path component counts, and the comparison is case-sensitive: "C:\x/first.bmp"
// gives first, and a leaf such as ".kolmu-7" gives temporary because only its prefix is tested.
Target target_of(const wchar_t* path) {
  const std::wstring name = path;
  const std::wstring::size_type slash = name.find_last_of(L"\\/");
  const std::wstring leaf = slash == std::wstring::npos ? name : name.substr(slash + 1);
  if (leaf == L"first.bmp") return Target::first;
  if (leaf == L"second.bmp") return Target::second;
  if (leaf == L"kolmu.bmp") return Target::output;
  if (leaf.rfind(L".kolmu-", 0) == 0) return Target::temporary;
  return Target::none;
}

// Copies what was stored when the handle was opened and swaps in the present call. A handle that
// create_file did not record yields an entry with the call alone.
Entry entry_of(Call call, HANDLE file) {
  const auto found = handles.find(file);
  Entry entry = found == handles.end() ? Entry{call} : found->second;
  entry.call = call;
  return entry;
}

// Takes the events due before this call, then logs `entry` and says
// whether it is to fail, and how.
bool should_fail(const Entry& entry, Fault& fault) {
  // Cleared on entry, so an error steered for an earlier call that went on to succeed, such as a
  // partial write, cannot leak into this one.
  steered_error = 0;
  // Counts from 1 for each kind of call separately, whereas the log index below counts from 0
  // across all kinds. With the calls open, read, read, the last has nth 2 and index 2; a following
  // write has nth 1 and index 3.
  const int nth = ++record.seen[entry.call];
  for (const Event& event : current.events) {
    if (event.call == entry.call && event.nth == nth && event.act) {
      ++record.events;
      event.act();
    }
  }
  // Taken after the events have run, so if an event's action itself comes through these wrappers,
  // its calls take the earlier log positions.
  const int index = static_cast<int>(record.log.size());
  record.log.push_back(entry);
  if (index == current.at) {
    fault = current.fault;
    ++record.injected;
    return true;
  }
  // With `later` set, everything logged after the chosen position fails too, always with the plain
  // error rather than the plan's fault. `spare_remove` lets deletions through, so clean-up can
  // still work.
  if (current.at >= 0 && index > current.at && current.later &&
      !(entry.call == Call::remove && current.spare_remove)) {
    fault = Fault::error;
    ++record.injected;
    return true;
  }
  // Steering picks calls by kind instead of log position; nth 0 matches every call of the kind,
  // and the first match in the list wins. These failures are not added to `injected`.
  for (const Steer& steer : current.steer) {
    if (steer.call == entry.call && (steer.nth == 0 || steer.nth == nth)) {
      fault = steer.fault;
      steered_error = steer.error;
      return true;
    }
  }
  return false;
}

bool should_fail(Call call, Fault& fault) { return should_fail(Entry{call}, fault); }

// A steered error outranks the fault and is used up by being read. Otherwise a fault with a code
// of its own gives that code whatever the caller proposes, and the rest, such as error, fall back
// to `otherwise`, the code that suits the call.
DWORD error_of(Fault fault, DWORD otherwise) {
  const DWORD steered = steered_error;
  steered_error = 0;
  if (steered != 0) return steered;
  switch (fault) {
    case Fault::denied: return ERROR_ACCESS_DENIED;
    case Fault::collide: return ERROR_FILE_EXISTS;
    case Fault::busy: return ERROR_SHARING_VIOLATION;
    case Fault::absent: return ERROR_CALL_NOT_IMPLEMENTED;
    case Fault::unsupported: return ERROR_INVALID_PARAMETER;
    default: return otherwise;
  }
}

// A failed call: FALSE (or the like) with the error its fault stands for.
template <typename T>
T refuse(Fault fault, DWORD otherwise, T result) {
  ::SetLastError(error_of(fault, otherwise));
  return result;
}

}  // namespace

const char* name_of(Call call) {
  // Indexed by the enumerator's value, so the order here must match the declaration of Call; a new
  // enumerator needs its name at the same position.
  constexpr const char* names[] = {"folder", "full_path", "widen", "open",    "create",
                                   "type",   "info",      "size",  "read",    "write",
                                   "dispose", "reserve",  "rename", "end",    "pointer",
                                   "set_end", "close",    "remove", "move",   "allocate",
                                   "keep",   "probe",     "name",   "attributes", "id"};
  return names[static_cast<int>(call)];
}

const char* name_of(Fault fault) {
  constexpr const char* names[] = {"error", "partial", "zero",   "denied",
                                   "collide", "busy",  "absent", "unsupported"};
  return names[static_cast<int>(fault)];
}

// Starts a fresh count, log and handle map. A handle still open from the previous plan is
// forgotten, so closing it afterwards counts as a foreign close.
void arm(const Plan& plan) {
  current = plan;
  record = State{};
  handles.clear();
}

// Refers to the live record: later calls change it and the next arm() wipes it, so copy whatever
// must outlast that.
const State& state() { return record; }

}  // namespace kolmu_impl::test::win_faults

namespace kolmu_impl::platform::win {

using test::win_faults::Call;
using test::win_faults::Entry;
using test::win_faults::entry_of;
using test::win_faults::Fault;
using test::win_faults::handles;
using test::win_faults::target_of;
using test::win_faults::record;
using test::win_faults::refuse;
using test::win_faults::should_fail;

DWORD get_current_directory(DWORD size, wchar_t* path) noexcept {
  Fault fault{};
  if (should_fail(Call::folder, fault)) return refuse(fault, ERROR_NOT_ENOUGH_MEMORY, DWORD{0});
  return ::GetCurrentDirectoryW(size, path);
}

DWORD get_full_path_name(const wchar_t* name, DWORD size, wchar_t* path) noexcept {
  Fault fault{};
  if (should_fail(Call::full_path, fault)) return refuse(fault, ERROR_NOT_ENOUGH_MEMORY, DWORD{0});
  return ::GetFullPathNameW(name, size, path, nullptr);
}

int widen_name(const char* name, wchar_t* wide, int count) noexcept {
  Fault fault{};
  if (should_fail(Call::widen, fault)) return refuse(fault, ERROR_NO_UNICODE_TRANSLATION, 0);
  // The length -1 makes the conversion include the terminator, so "ab" returns 3. The code page
  // follows the one the system's narrow file functions use, and invalid bytes fail instead of
  // being replaced.
  return ::MultiByteToWideChar(::AreFileApisANSI() ? CP_ACP : CP_OEMCP, MB_ERR_INVALID_CHARS, name,
                               -1, wide, count);
}

HANDLE create_file(const wchar_t* path, DWORD access, DWORD share, DWORD disposition,
                   DWORD flags) noexcept {
  // CREATE_NEW is tested first and so wins over the access. A probe is an open that asks for
  // exactly DELETE; DELETE combined with any other right counts as an ordinary open.
  const Call call = disposition == CREATE_NEW ? Call::create
                    : access == DELETE        ? Call::probe
                                              : Call::open;
  const Entry entry{call, target_of(path), (access & GENERIC_WRITE) != 0};
  Fault fault{};
  if (should_fail(entry, fault)) return refuse(fault, ERROR_GEN_FAILURE, INVALID_HANDLE_VALUE);
  const HANDLE file = ::CreateFileW(path, access, share, nullptr, disposition, flags, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    record.open_handles.insert(file);
    handles[file] = entry;
  }
  return file;
}

DWORD get_file_type(HANDLE file) noexcept {
  Fault fault{};
  // FILE_TYPE_UNKNOWN can also be a genuine answer, so only the last error set by refuse marks
  // this as a failure.
  if (should_fail(entry_of(Call::type, file), fault)) return refuse(fault, ERROR_GEN_FAILURE, DWORD{FILE_TYPE_UNKNOWN});
  return ::GetFileType(file);
}

BOOL get_file_information(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) noexcept {
  Fault fault{};
  if (should_fail(entry_of(Call::info, file), fault)) return refuse(fault, ERROR_GEN_FAILURE, FALSE);
  return ::GetFileInformationByHandle(file, info);
}

BOOL get_file_size(HANDLE file, LARGE_INTEGER* size) noexcept {
  Fault fault{};
  if (should_fail(entry_of(Call::size, file), fault)) return refuse(fault, ERROR_GEN_FAILURE, FALSE);
  return ::GetFileSizeEx(file, size);
}

// A failed ReadFile or WriteFile has counted no byte, as the system's does.
BOOL read_file(HANDLE file, void* bytes, DWORD count, DWORD* got, OVERLAPPED* at) noexcept {
  Fault fault{};
  if (should_fail(entry_of(Call::read, file), fault)) {
    // A partial read is a real one for half the bytes: 10 asked becomes 5. A count of 1 stays 1,
    // since halving it would ask for nothing.
    if (fault == Fault::partial) return ::ReadFile(file, bytes, count > 1 ? count / 2 : count, got, at);
    if (got != nullptr) *got = 0;
    // Success with no bytes is how a synchronous ReadFile reports the end of the file.
    if (fault == Fault::zero) return TRUE;
    return refuse(fault, ERROR_GEN_FAILURE, FALSE);
  }
  return ::ReadFile(file, bytes, count, got, at);
}

BOOL write_file(HANDLE file, const void* bytes, DWORD count, DWORD* put, OVERLAPPED* at) noexcept {
  Fault fault{};
  BOOL written = FALSE;
  // A partial fault is let through to the real write below, which then halves the count; the other
  // faults write nothing.
  if (should_fail(entry_of(Call::write, file), fault) && fault != Fault::partial) {
    if (put != nullptr) *put = 0;
    if (fault == Fault::zero) {
      written = TRUE;
    } else {
      written = refuse(fault, ERROR_DISK_FULL, FALSE);
    }
  } else {
    written = ::WriteFile(file, bytes, fault == Fault::partial && count > 1 ? count / 2 : count, put, at);
  }
  // Counts successful writes in a row that were asked for bytes but reported none. A failure, a
  // request for zero bytes or any progress starts the count again. At the runaway_writes-th in a
  // row the call fails, which ends a caller's loop that would otherwise retry forever.
  if (!written || count == 0 || (put != nullptr && *put > 0)) {
    record.empty_writes = 0;
  } else if (++record.empty_writes >= test::win_faults::runaway_writes) {
    record.runaway = true;
    return refuse(Fault::error, ERROR_GEN_FAILURE, FALSE);
  }
  return written;
}

BOOL set_file_information(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, void* info,
                          DWORD size) noexcept {
  // `info` is read as a disposition only once `kind` says it is one; for other kinds it points to
  // a different structure.
  const bool mark = kind == FileDispositionInfo &&
                    static_cast<const FILE_DISPOSITION_INFO*>(info)->DeleteFile != FALSE;
  // Setting the delete mark is logged as dispose and clearing it as keep, so a plan can fail
  // either alone. Any kind not named here is logged as end.
  const Call call = kind == FileDispositionInfo ? (mark ? Call::dispose : Call::keep)
                    : kind == FileAllocationInfo ? Call::reserve
                    : kind == FileRenameInfo     ? Call::rename
                                                 : Call::end;
  // On XP the call is not there at all: nothing to log or to fail.
  if (test::win_faults::current.xp) return refuse(Fault::absent, 0, FALSE);
  Fault fault{};
  if (should_fail(entry_of(call, file), fault)) return refuse(fault, ERROR_DISK_FULL, FALSE);
  return ::SetFileInformationByHandle(file, kind, info, size);
}

BOOL get_file_name(HANDLE file, FILE_NAME_INFO* info, DWORD size) noexcept {
  // On XP the call is not there at all, as SetFileInformationByHandle.
  if (test::win_faults::current.xp) return refuse(Fault::absent, 0, FALSE);
  Fault fault{};
  if (should_fail(entry_of(Call::name, file), fault)) return refuse(fault, ERROR_GEN_FAILURE, FALSE);
  return ::GetFileInformationByHandleEx(file, FileNameInfo, info, size);
}

BOOL get_attributes(HANDLE file, FILE_ATTRIBUTE_TAG_INFO* info) noexcept {
  if (test::win_faults::current.xp) return refuse(Fault::absent, 0, FALSE);
  Fault fault{};
  if (should_fail(entry_of(Call::attributes, file), fault))
    return refuse(fault, ERROR_GEN_FAILURE, FALSE);
  return ::GetFileInformationByHandleEx(file, FileAttributeTagInfo, info, sizeof *info);
}

BOOL get_file_index(HANDLE file, ULONGLONG* index) noexcept {
  Fault fault{};
  if (should_fail(entry_of(Call::id, file), fault)) return refuse(fault, ERROR_GEN_FAILURE, FALSE);
  using Query = LONG(WINAPI*)(HANDLE, IO_STATUS_BLOCK*, void*, ULONG, int);
  // Looked up at run time, so nothing has to be linked for it; a missing function takes the same
  // failure path as a negative status, and `*index` is then left untouched.
  const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
  IO_STATUS_BLOCK status{};
  LARGE_INTEGER number{};
  if (query == nullptr || query(file, &status, &number, sizeof number, 6) < 0)
    return refuse(Fault::error, ERROR_GEN_FAILURE, FALSE);
  *index = static_cast<ULONGLONG>(number.QuadPart);
  return TRUE;
}

BOOL set_file_pointer(HANDLE file, LONGLONG distance, LONGLONG* now, DWORD method) noexcept {
  Fault fault{};
  if (should_fail(entry_of(Call::pointer, file), fault)) return refuse(fault, ERROR_GEN_FAILURE, FALSE);
  LARGE_INTEGER by{};
  by.QuadPart = distance;
  LARGE_INTEGER at{};
  const BOOL moved = ::SetFilePointerEx(file, by, &at, method);
  // `now` may be null, and it is written only when the move succeeded.
  if (moved && now != nullptr) *now = at.QuadPart;
  return moved;
}

BOOL set_end_of_file(HANDLE file) noexcept {
  Fault fault{};
  if (should_fail(entry_of(Call::set_end, file), fault)) return refuse(fault, ERROR_DISK_FULL, FALSE);
  return ::SetEndOfFile(file);
}

BOOL close_handle(HANDLE file) noexcept {
  Fault fault{};
  // Asked before the handle is erased, so that the log entry still carries the file's target.
  const bool fail = should_fail(entry_of(Call::close, file), fault);
  // Nothing to erase means that the handle was not opened through create_file since the last
  // arm(), or was already closed.
  if (record.open_handles.erase(file) == 0) ++record.foreign_closes;
  handles.erase(file);
  // Closed either way, as a failed close of a valid handle has still
  // released it.
  const BOOL closed = ::CloseHandle(file);
  // refuse runs after the real CloseHandle, so the injected error is the one left for
  // GetLastError.
  return fail ? refuse(fault, ERROR_GEN_FAILURE, FALSE) : closed;
}

BOOL delete_file(const wchar_t* path) noexcept {
  Fault fault{};
  // Logged without a target, since only the kind of call is passed; an injected failure leaves the
  // file in place.
  if (should_fail(Call::remove, fault)) return refuse(fault, ERROR_ACCESS_DENIED, FALSE);
  return ::DeleteFileW(path);
}

BOOL move_file(const wchar_t* from, const wchar_t* to, bool replace) noexcept {
  Fault fault{};
  if (should_fail(Call::move, fault)) return refuse(fault, ERROR_DISK_FULL, FALSE);
  return ::MoveFileExW(from, to, replace ? MOVEFILE_REPLACE_EXISTING : 0);
}

// This call and the two after it bypass should_fail, so however often they are made they shift no
// log position.
DWORD tick_count() noexcept { return ::GetTickCount(); }

void pause() noexcept { ::Sleep(1); }

unsigned long long clock_bits() noexcept {
  LARGE_INTEGER now{};
  ::QueryPerformanceCounter(&now);
  return static_cast<unsigned long long>(now.QuadPart);
}

unsigned char* allocate(std::size_t length) noexcept {
  Fault fault{};
  if (should_fail(Call::allocate, fault)) return nullptr;
  unsigned char* const bytes = new (std::nothrow) unsigned char[length > 0 ? length : 1];
  // Only successful allocations are counted, and release() skips null, so the two counters agree
  // exactly when every block has been given back.
  if (bytes != nullptr) ++record.allocated;
  return bytes;
}

void release(unsigned char* bytes) noexcept {
  if (bytes != nullptr) ++record.released;
  delete[] bytes;
}

}  // namespace kolmu_impl::platform::win
