// kolmu-host: runs one job through the kolmu library, as a host program
// would: load the library by path, look "kolmu" up by name, call it.
//
//   kolmu-host [--library PATH] [-o FILE] FIRST SECOND PERCENT
//
// The three arguments are joined with single spaces into the job text; the
// answer is printed on its own line. Exit status (docs/kolmu-host.1.in):
//   0   the answer is "OK: ."
//   1   the answer is an "ERR: " text, or it could not be written out
//       (SIGPIPE is ignored: a closed pipe is a write error like a full
//       disk, with a message, never a silent death by the signal), or the
//       mix could not be put at the -o FILE
//   2   the library cannot be loaded or has no kolmu, or kolmu broke its
//       contract: a result other than 3, an answer without its terminator,
//       or (32-bit Windows) the stack pointer moved over the call
//   64  the command line is wrong (EX_USAGE of BSD's sysexits.h)
//
// On Windows the command line, this program's own path and the library's
// are read and used in UTF-16 (wmain, GetModuleFileNameW, LoadLibraryExW):
// the ANSI forms would turn a letter the code page cannot spell into
// another one ("Łukasz" into "Lukasz"), and so into another file. Every
// message is UTF-8.

#include <getopt.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kolmu.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

constexpr int exit_ok = 0;
constexpr int exit_error_text = 1;
constexpr int exit_library = 2;
constexpr int exit_usage = 64;

// Every message begins with this, getopt's included: the program's short
// name, never the path it was started by.
constexpr const char* program = "kolmu-host";

// The longest name the job text takes (README.md, "The job").
constexpr std::size_t longest_name = 99;

#if defined(_WIN32)
constexpr const wchar_t* library_file = L"kolmu.dll";
using Path = std::wstring;  // what the system's file calls take

std::string utf8(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

std::wstring wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string shown(const Path& path) { return utf8(path); }
Path native(const std::string& text) { return wide(text); }

// The system's words for the last error, with its number.
std::string system_error(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string reason = n > 0 ? utf8(std::wstring(text, n)) : std::string("unknown error");
  LocalFree(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' '))
    reason.pop_back();
  return reason + " (error " + std::to_string(code) + ")";
}
#else
constexpr const char* library_file = "libkolmu.so";
using Path = std::string;
std::string shown(const Path& path) { return path; }
Path native(const std::string& text) { return text; }
#endif

void say(const std::string& what) { std::fprintf(stderr, "%s: %s\n", program, what.c_str()); }

// The folder this program lies in, with its trailing separator.
Path own_folder() {
#if defined(_WIN32)
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return Path();
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    if (path.size() >= 32768) return Path();
    path.resize(path.size() * 2);
  }
  const std::size_t slash = path.find_last_of(L"/\\");
  return slash == std::wstring::npos ? Path() : path.substr(0, slash + 1);
#else
  std::string path(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  path.resize(n > 0 && static_cast<std::size_t>(n) < path.size() ? static_cast<std::size_t>(n) : 0);
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? Path() : path.substr(0, slash + 1);
#endif
}

// Beside this program (a build tree, or the folder of a Windows install),
// then in the installed plug-in folder.
std::vector<Path> default_libraries() {
  const Path folder = own_folder();
  std::vector<Path> paths{folder + library_file};
#if defined(KOLMU_PLUGINDIR_FROM_BINDIR)
  paths.push_back(folder + KOLMU_PLUGINDIR_FROM_BINDIR + "/" + library_file);
#endif
  return paths;
}

// The documentation of the install this program belongs to, found from
// its own folder as the plug-in is: a moved install, or one made with
// another --prefix, names its own.
std::string documentation() {
#if defined(_WIN32)
  return shown(own_folder() + L"README.txt");
#else
  // Without the "bin/.." a reader would have to resolve.
  std::string folder = own_folder();
  std::string relative = KOLMU_DOCDIR_FROM_BINDIR;
  while (relative.compare(0, 3, "../") == 0 || relative == "..") {
    if (folder.size() > 1) folder.pop_back();  // the separator
    const std::size_t slash = folder.find_last_of('/');
    folder.erase(slash == std::string::npos ? 0 : slash + 1);
    relative.erase(0, relative.size() > 2 ? 3 : 2);
  }
  return folder + relative + (relative.empty() ? "" : "/") + "README.md";
#endif
}

// A --library argument as a path to load. Like any other file argument, a
// name without a folder is a file in the current folder: handed to the
// loader as it stands, it would be looked for along the loader's search path
// instead (LD_LIBRARY_PATH, the system folders; on Windows this program's
// own folder first).
Path library_path(const Path& argument) {
#if defined(_WIN32)
  // LoadLibrary searches even for a relative path with a folder in it;
  // only a full path is taken as it is.
  const DWORD n = GetFullPathNameW(argument.c_str(), 0, nullptr, nullptr);
  if (n == 0) return argument;
  std::wstring full(n, L'\0');
  const DWORD m = GetFullPathNameW(argument.c_str(), n, full.data(), nullptr);
  if (m == 0 || m >= n) return argument;
  full.resize(m);
  return full;
#else
  return argument.find('/') == std::string::npos ? "./" + argument : argument;
#endif
}

// The loader's own reason for the last failure.
std::string loader_error(const Path& path) {
#if defined(_WIN32)
  std::string reason = system_error(GetLastError());
  // Some texts hold the file's place as "%1" ("%1 is not a valid Win32
  // application."), left unfilled by FORMAT_MESSAGE_IGNORE_INSERTS.
  const std::size_t insert = reason.find("%1");
  if (insert != std::string::npos) reason.replace(insert, 2, shown(path));
  return reason;
#else
  const char* text = dlerror();
  std::string reason = text != nullptr ? text : "unknown error";
  // dlerror names the file first; the caller does too.
  if (reason.compare(0, path.size() + 2, path + ": ") == 0) reason.erase(0, path.size() + 2);
  return reason;
#endif
}

#if defined(_WIN32)
// How many bits the PE image at `path` is built for: 32, 64, or 0 when the
// file is no PE image that says. Read only to explain a load that failed.
int image_bits(const Path& path) {
  std::FILE* file = _wfopen(path.c_str(), L"rb");
  if (file == nullptr) return 0;
  unsigned char dos[64] = {};
  unsigned char pe[6] = {};
  int bits = 0;
  if (std::fread(dos, 1, sizeof dos, file) == sizeof dos && dos[0] == 'M' && dos[1] == 'Z') {
    // e_lfanew, at 0x3c: where the "PE\0\0" signature and the machine lie.
    const long at = static_cast<long>(dos[0x3c] | dos[0x3d] << 8 | dos[0x3e] << 16 |
                                      static_cast<unsigned long>(dos[0x3f]) << 24);
    if (std::fseek(file, at, SEEK_SET) == 0 && std::fread(pe, 1, sizeof pe, file) == sizeof pe &&
        std::memcmp(pe, "PE\0\0", 4) == 0) {
      const unsigned machine = pe[4] | pe[5] << 8;
      if (machine == 0x014c) bits = 32;  // IMAGE_FILE_MACHINE_I386
      if (machine == 0x8664 || machine == 0xaa64) bits = 64;  // AMD64, ARM64
    }
  }
  std::fclose(file);
  return bits;
}
#endif

struct Library {
  void* handle = nullptr;
  kolmu_function function = nullptr;
  std::string error;  // why handle or function is null
};

Library open_library(const Path& path) {
  Library library;
#if defined(_WIN32)
  // A broken file must not bring up a dialog box: the reason is printed.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  // The altered search path lets the library's own imports be found beside it.
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    // The loader's "Bad EXE format" hides the usual cause: a DLL built for
    // the other kind of host.
    // The loader's reason first: reading the file changes the last error.
    const std::string reason = loader_error(path);
    const int own_bits = static_cast<int>(sizeof(void*) * 8);
    const int bits = image_bits(path);
    library.error = bits != 0 && bits != own_bits
                        ? "a " + std::to_string(bits) + "-bit DLL cannot be loaded by this " +
                              std::to_string(own_bits) + "-bit host; use the " +
                              std::to_string(own_bits) + "-bit kolmu.dll"
                        : reason;
    return library;
  }
  library.handle = module;
  library.function =
      reinterpret_cast<kolmu_function>(reinterpret_cast<void*>(GetProcAddress(module, "kolmu")));
#else
  library.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library.handle == nullptr) {
    library.error = loader_error(path);
    return library;
  }
  library.function = reinterpret_cast<kolmu_function>(dlsym(library.handle, "kolmu"));
#endif
  if (library.function == nullptr) library.error = loader_error(path);
  return library;
}

#if defined(_WIN32) && defined(__i386__)
// Calls kolmu with its six slots pushed by hand and sets `moved` to how far
// the stack pointer moved over the call: 0 for a __stdcall callee, which
// removes its 24 bytes; -24 for one that leaves them (cdecl). The stack
// pointer is restored either way, so a wrong callee is reported, not fatal.
// Not inlined: nothing of the caller's may live in registers the callee may
// change (x87, SSE) across the hand-made call.
__attribute__((noinline)) int call_kolmu(kolmu_function function, char* buffer, long& moved) {
  int result;
  long difference;
  asm volatile(
      "movl %%esp, %%esi\n\t"
      "pushl $0\n\t"  // 6
      "pushl $0\n\t"  // 5
      "pushl $0\n\t"  // 4
      "pushl %[buffer]\n\t"  // 3
      "pushl $0\n\t"  // 2
      "pushl $0\n\t"  // 1
      "call *%[function]\n\t"
      "movl %%esp, %%edi\n\t"
      "subl %%esi, %%edi\n\t"
      "movl %%esi, %%esp"
      : "=a"(result), "=&D"(difference)
      : [buffer] "r"(buffer), [function] "r"(function)
      : "esi", "ecx", "edx", "memory", "cc");
  moved = difference;
  return result;
}
#else
int call_kolmu(kolmu_function function, char* buffer, long& moved) {
  moved = 0;
  return function(nullptr, nullptr, buffer, nullptr, 0, 0);
}
#endif

constexpr const char* usage_line = "Usage: kolmu-host [--library PATH] [-o FILE] FIRST SECOND PERCENT\n";

// The end of a usage error, once what was wrong has been said: the usage
// line, where to read more.
int usage_tail() {
  std::fprintf(stderr, "%sTry 'kolmu-host --help' for more information.\n", usage_line);
  return exit_usage;
}

// A usage error: what was wrong, the usage line, where to read more.
int usage_error(const std::string& what) {
  say(what);
  return usage_tail();
}

// Everything on stdout is checked when it leaves: a full disk or a closed
// pipe turns a printed answer into exit status 1, not a silent success.
int close_stdout(int status) {
  if (std::fclose(stdout) != 0) {
    say(std::string("cannot write to standard output: ") + std::strerror(errno));
    return exit_error_text;
  }
  return status;
}

int print_help() {
  std::fputs(usage_line, stdout);
  std::fputs(
      "Mixes SECOND into FIRST by PERCENT (a whole number from 0 to 100) through the\n"
      "kolmu library, writes the mix to kolmu.bmp in the current folder and prints\n"
      "the library's answer: \"OK: .\" or a line beginning \"ERR: \".\n"
      "\n"
      "  --library PATH     load the library from PATH; a name without a folder is\n"
      "                     a file in the current folder\n"
      "  -o, --output FILE  put the mix at FILE instead, replaced whole or not at\n"
      "                     all; kolmu.bmp in the current folder is left as it is\n"
      "  -h, --help         print this help and exit\n"
      "      --version      print the version and exit\n"
      "\n"
      "Without --library, the library is looked for at:\n",
      stdout);
  for (const Path& path : default_libraries()) std::printf("  %s\n", shown(path).c_str());
  std::fputs(
      "\n"
      "Exit status: 0 for \"OK: .\"; 1 for an \"ERR: \" answer, an answer that could\n"
      "not be written (a full disk, a closed pipe) or a mix that could not be put at\n"
      "FILE; 2 when the library cannot be loaded, has no kolmu or breaks its\n"
      "contract; 64 for a wrong command line.\n"
      "\n",
      stdout);
#if defined(_WIN32)
  std::printf("Full documentation: %s\n", documentation().c_str());
#else
  std::printf("Full documentation: %s and 'man kolmu-host'.\n", documentation().c_str());
#endif
  std::fputs("Report bugs to the kolmu developers, with the command and what it printed.\n", stdout);
  return close_stdout(exit_ok);
}

int print_version() {
  std::fputs(
      "kolmu-host (kolmu) " KOLMU_VERSION_STRING "\n"
      "Copyright (C) 2026 The kolmu developers.\n"
      "License MIT: the LICENSE file that comes with kolmu.\n"
      "This is free software: you are free to change and redistribute it.\n"
      "There is NO WARRANTY, to the extent permitted by law.\n",
      stdout);
  return close_stdout(exit_ok);
}

// The job text can carry no white space inside a name: such an argument
// would silently become two words of the job.
bool has_white_space(const std::string& argument) {
  return argument.find_first_of("\t\n\v\f\r ") != std::string::npos;
}

// The library reads PERCENT up to its first byte that is not a digit and
// clamps it, so "0.5" would be 0 and "fifty" 0: what the tool can see is
// wrong is refused here instead. A sign and leading zeros are what the
// job text allows (README.md, "The job").
bool is_percent(const std::string& argument) {
  std::size_t at = argument[0] == '+' || argument[0] == '-' ? 1 : 0;
  if (at == argument.size()) return false;
  long value = 0;
  for (; at < argument.size(); ++at) {
    if (argument[at] < '0' || argument[at] > '9') return false;
    value = value * 10 + (argument[at] - '0');
    if (value > 100) return false;
  }
  return argument[0] != '-' || value == 0;
}

// A name as the job text carries it, and the name the user gave, for the
// answer: the library quotes the name it was given, which may be a
// stand-in (a short name, a path into this process's descriptors).
struct JobName {
  std::string job;    // the bytes that go into the job text
  std::string given;  // the argument as the user wrote it, for messages
};

#if defined(_WIN32)
// `text` in the code page of the A calls, which the library reads names
// in; false when a letter of it has no place there (a best fit would turn
// "Ł" into "L", a name of another file, so the round trip must give the
// same text back).
bool in_ansi(const std::wstring& text, std::string& out) {
  const UINT page = AreFileApisANSI() ? CP_ACP : CP_OEMCP;
  const int n = WideCharToMultiByte(page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                    nullptr, nullptr);
  if (n <= 0) return false;
  out.assign(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(page, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                      nullptr);
  const int m = MultiByteToWideChar(page, 0, out.data(), n, nullptr, 0);
  std::wstring back(static_cast<std::size_t>(m > 0 ? m : 0), L'\0');
  if (m > 0) MultiByteToWideChar(page, 0, out.data(), n, back.data(), m);
  return back == text;
}

// The short (8.3) form of an existing path, every part of it that the
// volume gives one; empty, with the last error set, where it cannot.
std::wstring short_path_of(const std::wstring& path) {
  const DWORD n = GetShortPathNameW(path.c_str(), nullptr, 0);
  if (n == 0) return std::wstring();
  std::wstring out(n, L'\0');
  const DWORD m = GetShortPathNameW(path.c_str(), out.data(), n);
  out.resize(m < n ? m : 0);
  return out;
}

// A path for the job text: as it stands where the code page spells it,
// else its short (8.3) name where the volume gives one. Never another
// file's name; `why` says what stood in the way.
bool ansi_path(const std::wstring& path, std::string& out, std::string& why) {
  if (in_ansi(path, out)) return true;
  const std::wstring short_path = short_path_of(path);
  if (short_path.empty()) {
    const DWORD code = GetLastError();
    why = "the ANSI code page (" + std::to_string(GetACP()) +
          ") cannot spell it, and it has no short name: " + system_error(code);
    return false;
  }
  if (!in_ansi(short_path, out)) {
    why = "the ANSI code page (" + std::to_string(GetACP()) +
          ") cannot spell it, and neither its short name, if the volume gives it one";
    return false;
  }
  return true;
}
#endif

// A name over 99 bytes is refused by the library as "insufficient
// parameters", which names nothing: the tool says which and why.
bool fits(const std::string& job, const std::string& given, std::string& why) {
  if (job.size() <= longest_name) return true;
  why = "'" + given + "' is " + std::to_string(job.size()) + " bytes long" +
        (job == given ? "" : " as the job text carries it (" + job + ")") + "; a name holds at most " +
        std::to_string(longest_name) + " bytes";
  return false;
}

// The answer with every stand-in name put back as the user gave it.
std::string as_given(std::string answer, const std::vector<JobName>& names) {
  for (const JobName& name : names) {
    if (name.job == name.given) continue;
    const std::string quoted = "'" + name.job + "'";
    const std::size_t at = answer.find(quoted);
    if (at != std::string::npos) answer.replace(at, quoted.size(), "'" + name.given + "'");
  }
  return answer;
}

// ---------------------------------------------------------------------------
// -o FILE. The library writes kolmu.bmp in the current folder, and its job
// stays as it is: the tool runs it in a private folder it makes beside FILE
// (so on FILE's own file system, where a rename replaces FILE whole), with
// FILE linked into it as the old kolmu.bmp, so that the library replaces it
// as it replaces any kolmu.bmp: whole or not at all, with its access, and
// never in place (a file with a second link is never written where it
// lies). The mix is then renamed over FILE; a failed job leaves FILE as it
// was, and the private folder is removed.

struct Output {
  Path file;      // FILE, as given (Linux) or by its full path (Windows)
  std::string given;  // FILE as given, for messages
  Path folder;    // the private folder beside it, once made
#if !defined(_WIN32)
  bool keep_mode = false;  // FILE exists but could not be linked: its mode is copied
  struct stat old {};
#endif
};

#if defined(_WIN32)
std::wstring full_path(const std::wstring& path) {
  const DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring full(n, L'\0');
  const DWORD m = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  full.resize(m < n ? m : 0);
  return full.empty() ? path : full;
}
#endif

Path parent_of(const Path& file) {
#if defined(_WIN32)
  const std::wstring full = full_path(file);
  const std::size_t slash = full.find_last_of(L"/\\");
  return slash == std::wstring::npos ? std::wstring(L".") : full.substr(0, slash);
#else
  const std::size_t slash = file.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : file.substr(0, slash);
#endif
}

// Makes the private folder beside FILE and links FILE into it. False, with
// a message, when FILE cannot be written that way.
bool prepare(Output& output) {
  const std::string& file = output.given;
  const Path parent = parent_of(output.file);
#if defined(_WIN32)
  const DWORD attributes = GetFileAttributesW(output.file.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    say("cannot write '" + file + "': it is a folder");
    return false;
  }
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    say("cannot write '" + file + "': it is read-only");
    return false;
  }
  // No randomness to be had without loading a DLL; the name needs only to
  // be new, and CreateDirectoryW says when it is not.
  DWORD seed = GetTickCount() ^ (GetCurrentProcessId() << 16);
  for (int attempt = 0; attempt < 100; ++attempt) {
    wchar_t name[32];
    const DWORD tag = seed + static_cast<DWORD>(attempt) * 2654435761u;
    swprintf(name, 32, L"\\.kolmu-host-%08lx", static_cast<unsigned long>(tag));
    const std::wstring folder = parent + name;
    if (CreateDirectoryW(folder.c_str(), nullptr)) {
      output.folder = folder;
      break;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      say("cannot write '" + file + "': cannot make a folder in '" + shown(parent) +
          "': " + system_error(GetLastError()));
      return false;
    }
  }
  if (output.folder.empty()) {
    say("cannot write '" + file + "': no new folder name in '" + shown(parent) + "'");
    return false;
  }
  // Where the volume has no hard links, the new file gets the security
  // the folder gives any new file, as a first kolmu.bmp does.
  if (attributes != INVALID_FILE_ATTRIBUTES)
    CreateHardLinkW((output.folder + L"\\kolmu.bmp").c_str(), output.file.c_str(), nullptr);
#else
  struct stat old {};
  const bool exists = ::stat(output.file.c_str(), &old) == 0;
  if (exists && S_ISDIR(old.st_mode)) {
    say("cannot write '" + file + "': it is a folder");
    return false;
  }
  std::string folder = parent + "/.kolmu-host-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) {
    say("cannot write '" + file + "': cannot make a folder in '" + parent + "': " + std::strerror(errno));
    return false;
  }
  output.folder = folder;
  if (exists) {
    // A file system without hard links (or a file the caller may not link):
    // the mode, at least, is kept by hand.
    output.keep_mode = ::link(output.file.c_str(), (folder + "/kolmu.bmp").c_str()) != 0;
    output.old = old;
  }
#endif
  return true;
}

// Puts the mix at FILE (when `done`) and removes the private folder. False,
// with a message, when the mix could not be put there.
bool finish(Output& output, bool done) {
  if (output.folder.empty()) return true;
  bool placed = true;
#if defined(_WIN32)
  const std::wstring mix = output.folder + L"\\kolmu.bmp";
  if (done) {
    // Windows replaces no file that is open: a reader of FILE is waited
    // for, as the library waits for a reader of kolmu.bmp.
    placed = false;
    DWORD code = 0;
    for (int attempt = 0; attempt < 2000 && !placed; ++attempt) {
      placed = MoveFileExW(mix.c_str(), output.file.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
      code = placed ? 0 : GetLastError();
      if (!placed && code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) break;
      if (!placed) Sleep(1);
    }
    if (!placed) say("cannot put the mix at '" + output.given + "': " + system_error(code));
  }
  DeleteFileW(mix.c_str());
  if (!RemoveDirectoryW(output.folder.c_str()))
    say("left the folder '" + shown(output.folder) + "': " + system_error(GetLastError()));
#else
  const std::string mix = output.folder + "/kolmu.bmp";
  if (done) {
    if (output.keep_mode) {
      // Best effort, as the library's own copy of an owner is.
      if (::chown(mix.c_str(), output.old.st_uid, output.old.st_gid) != 0) {
        // An owner the caller may not give: the new file stays the caller's.
      }
      ::chmod(mix.c_str(), output.old.st_mode & 07777);
    }
    placed = ::rename(mix.c_str(), output.file.c_str()) == 0;
    if (!placed) say("cannot put the mix at '" + output.given + "': " + std::strerror(errno));
  }
  ::unlink(mix.c_str());
  if (::rmdir(output.folder.c_str()) != 0)
    say("left the folder '" + output.folder + "': " + std::strerror(errno));
#endif
  return placed;
}

// FIRST or SECOND as the job run in the private folder carries it: a name
// that reaches the same file from there.
#if defined(_WIN32)
bool output_name(const std::wstring& argument, JobName& name, std::string& why) {
  // The full path from the current folder; short where the code page needs
  // it, so that it fits the job text more often too.
  const std::wstring full = full_path(argument);
  if (!ansi_path(full, name.job, why)) return false;
  std::string short_form;
  if (name.job.size() > longest_name && in_ansi(short_path_of(full), short_form) && !short_form.empty())
    name.job = short_form;
  if (name.job.size() > longest_name) {
    why = "with --output its full path is " + std::to_string(name.job.size()) +
          " bytes long, even as a short name; a name holds at most " + std::to_string(longest_name) +
          " bytes";
    return false;
  }
  return true;
}
#else
// The file opened here, in the current folder, and named for the library
// by this process's descriptor: always short, and the very file the name
// meant (O_PATH reads nothing and opens even a FIFO without waiting). A
// name that does not open here is given as a name the private folder,
// empty, does not hold: the library answers "unable to open" for it, as it
// would have here. Without /proc the name is given from the root, where
// that fits the job text.
bool output_name(const std::string& argument, JobName& name, int index, std::string& why) {
  const int fd = ::open(argument.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    name.job = ".kolmu-host-no-file-" + std::to_string(index);
    return true;
  }
  const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd);
  struct stat opened {};
  struct stat named {};
  if (::fstat(fd, &opened) == 0 && ::stat(by_descriptor.c_str(), &named) == 0 &&
      opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
    name.job = by_descriptor;
    return true;
  }
  std::string absolute = argument;
  if (argument[0] != '/') {
    std::string folder(4096, '\0');
    if (::getcwd(folder.data(), folder.size()) == nullptr) {
      why = std::string("the current folder has no name to give it by: ") + std::strerror(errno);
      return false;
    }
    folder.resize(std::strlen(folder.c_str()));
    absolute = folder + (folder == "/" ? "" : "/") + argument;
  }
  if (absolute.size() > longest_name) {
    why = "with --output and no /proc, it is given as '" + absolute + "', " +
          std::to_string(absolute.size()) + " bytes long; a name holds at most " +
          std::to_string(longest_name) + " bytes";
    return false;
  }
  name.job = absolute;
  return true;
}
#endif

}  // namespace

#if defined(_WIN32)
int wmain(int argc, wchar_t** wargv) {
  std::vector<std::wstring> wide_arguments(wargv, wargv + argc);
  std::vector<std::string> arguments;
  for (const std::wstring& argument : wide_arguments) arguments.push_back(utf8(argument));
#else
int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  // A closed pipe on stdout is reported and gives status 1, as a full disk
  // does (close_stdout), rather than killing the process unannounced.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  // getopt sees the arguments in UTF-8 and under the program's short name
  // (an empty argv, which execve allows, gets one too).
  if (arguments.empty()) arguments.emplace_back();
  arguments[0] = program;
  argc = static_cast<int>(arguments.size());
  std::vector<char*> words;
  for (std::string& argument : arguments) words.push_back(argument.data());
  words.push_back(nullptr);

  enum { option_version = 1000, option_library };
  const option options[] = {
      {"help", no_argument, nullptr, 'h'},
      {"library", required_argument, nullptr, option_library},
      {"output", required_argument, nullptr, 'o'},
      {"version", no_argument, nullptr, option_version},
      {nullptr, 0, nullptr, 0},
  };
  std::string library_argument;
  bool have_library = false;
  std::string output_argument;
  bool have_output = false;
  // "+": options come first; whatever follows the first argument is an
  // argument, so "a b 25 --library X" is four too many words, not an option.
  // ":" and opterr 0: getopt says nothing itself (its messages would begin
  // with the path the program was started by, and their words differ from
  // one C library to the next); what was wrong is said here, in the words
  // of glibc's getopt.
  opterr = 0;
  for (;;) {
    const int at = optind;
    const int c = getopt_long(argc, words.data(), "+:ho:", options, nullptr);
    if (c == -1) break;
    const std::string word = at < argc ? arguments[static_cast<std::size_t>(at)] : std::string();
    const bool long_form = word.compare(0, 2, "--") == 0;
    switch (c) {
      case 'h':
        return print_help();
      case option_version:
        return print_version();
      case option_library:
        if (*optarg == '\0') return usage_error("option '--library' needs a PATH");
        library_argument = optarg;
        have_library = true;
        break;
      case 'o':
        if (*optarg == '\0') return usage_error("option '--output' needs a FILE");
        output_argument = optarg;
        have_output = true;
        break;
      case ':':
      case '?': {
        const option* known = nullptr;
        for (const option* o = options; o->name != nullptr; ++o)
          if (optopt != 0 && o->val == optopt) known = o;
        if (known == nullptr && optopt != 0)
          return usage_error(std::string("invalid option -- '") + static_cast<char>(optopt) + "'");
        if (known == nullptr)
          return usage_error("unrecognized option '" + word.substr(0, word.find('=')) + "'");
        const std::string name = long_form ? std::string("--") + known->name
                                           : std::string("-") + static_cast<char>(known->val);
        if (known->has_arg == no_argument)
          return usage_error("option '" + name + "' doesn't allow an argument");
        return usage_error(long_form ? "option '" + name + "' requires an argument"
                                     : std::string("option requires an argument -- '") +
                                           static_cast<char>(known->val) + "'");
      }
      default:
        return usage_tail();
    }
  }
  if (argc - optind != 3)
    return usage_error("expected FIRST SECOND PERCENT, got " + std::to_string(argc - optind) +
                       " argument" + (argc - optind == 1 ? "" : "s"));
  for (int i = optind; i < argc; ++i)
    if (arguments[static_cast<std::size_t>(i)].empty())
      return usage_error("an empty argument cannot be a FIRST, SECOND or PERCENT");
  for (int i = optind; i < argc; ++i)
    if (has_white_space(arguments[static_cast<std::size_t>(i)]))
      return usage_error("'" + arguments[static_cast<std::size_t>(i)] +
                         "' holds white space, which the job text cannot carry");
  const std::string& percent = arguments[static_cast<std::size_t>(optind) + 2];
  if (!is_percent(percent))
    return usage_error("PERCENT '" + percent + "' is not a whole number from 0 to 100");

  // FIRST and SECOND as the job text carries them.
  std::vector<JobName> names;
  for (int i = optind; i < optind + 2; ++i) {
    JobName name;
    name.given = arguments[static_cast<std::size_t>(i)];
    std::string why;
#if defined(_WIN32)
    if (!ansi_path(wide_arguments[static_cast<std::size_t>(i)], name.job, why))
      return usage_error("'" + name.given + "' cannot be passed on: " + why);
#else
    name.job = name.given;
#endif
    if (!fits(name.job, name.given, why)) return usage_error(why);
#if defined(_WIN32)
    if (have_output && !output_name(wide_arguments[static_cast<std::size_t>(i)], name, why))
      return usage_error("'" + name.given + "' cannot be passed on: " + why);
#endif
    names.push_back(name);
  }

  const std::vector<Path> libraries =
      have_library ? std::vector<Path>{library_path(native(library_argument))} : default_libraries();
  Library library;
  std::string tried;
  for (const Path& path : libraries) {
    library = open_library(path);
    if (library.handle != nullptr) {
      if (library.function == nullptr) {
        say(shown(path) + " has no function \"kolmu\": " + library.error);
        return exit_library;
      }
      break;
    }
    tried += "  " + shown(path) + ": " + library.error + "\n";
  }
  if (library.handle == nullptr) {
    std::fprintf(stderr, "%s: cannot load the kolmu library; tried:\n%s", program, tried.c_str());
    return exit_library;
  }

  Output output;
#if defined(_WIN32)
  std::wstring here;
#else
  int here = -1;
#endif
  if (have_output) {
    output.given = output_argument;
#if defined(_WIN32)
    // FILE by its full path, which the current folder no longer gives
    // once the job runs in the private one.
    output.file = full_path(native(output_argument));
    here = full_path(L".");
#else
    output.file = output_argument;
    // Opened before the private folder is made, so that a name that reaches
    // into it cannot be what it opens.
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::string why;
      if (!output_name(names[i].given, names[i], static_cast<int>(i), why))
        return usage_error("'" + names[i].given + "' cannot be passed on: " + why);
    }
    here = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (here < 0) {
      say(std::string("cannot open the current folder: ") + std::strerror(errno));
      return exit_error_text;
    }
#endif
    if (!prepare(output)) return exit_error_text;
#if defined(_WIN32)
    const bool moved_in = SetCurrentDirectoryW(output.folder.c_str()) != 0;
#else
    const bool moved_in = ::chdir(output.folder.c_str()) == 0;
#endif
    if (!moved_in) {
      say("cannot write '" + output_argument + "': cannot enter '" + shown(output.folder) + "'");
      finish(output, false);
      return exit_error_text;
    }
  }

  const std::string job = names[0].job + ' ' + names[1].job + ' ' + percent;
  // The library may write up to KOLMU_BUFFER_SIZE bytes whatever the job's
  // length, as a real host's fixed buffer would let it.
  std::vector<char> buffer(job.size() + 1 > KOLMU_BUFFER_SIZE ? job.size() + 1 : KOLMU_BUFFER_SIZE);
  std::memcpy(buffer.data(), job.c_str(), job.size() + 1);

  long moved = 0;
  const int result = call_kolmu(library.function, buffer.data(), moved);
  const bool terminated = std::memchr(buffer.data(), '\0', buffer.size()) != nullptr;
  const bool done = moved == 0 && result == 3 && terminated && std::strncmp(buffer.data(), "OK: ", 4) == 0;
  bool placed = true;
  if (have_output) {
#if defined(_WIN32)
    SetCurrentDirectoryW(here.c_str());
#else
    if (::fchdir(here) != 0) say(std::string("cannot return to the current folder: ") + std::strerror(errno));
#endif
    placed = finish(output, done);
  }
  if (moved != 0) {
    say("the stack pointer moved by " + std::to_string(moved) +
        " bytes over the call: kolmu must remove exactly its 24 bytes of arguments (__stdcall)");
    return exit_library;
  }
  if (result != 3) {
    say("kolmu returned " + std::to_string(result) + ", not 3; its answer is not taken");
    return exit_library;
  }
  if (!terminated) {
    say("kolmu's answer has no terminator within the buffer");
    return exit_library;
  }
  if (!placed) return exit_error_text;
  std::printf("%s\n", as_given(buffer.data(), names).c_str());
  return close_stdout(std::strncmp(buffer.data(), "OK: ", 4) == 0 ? exit_ok : exit_error_text);
}
