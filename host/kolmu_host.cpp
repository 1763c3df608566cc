// kolmu-host: runs one job through the kolmu library, as a host program
// would: load the library by path, look "kolmu" up by name, call it.
//
//   kolmu-host [--library PATH] FIRST SECOND PERCENT
//
// The three arguments are joined with single spaces into the job text; the
// answer is printed on its own line. Exit status (docs/kolmu-host.1):
//   0   the answer is "OK: ."
//   1   the answer is an "ERR: " text, or it could not be written out
//       (SIGPIPE is ignored: a closed pipe is a write error like a full
//       disk, with a message, never a silent death by the signal)
//   2   the library cannot be loaded or has no kolmu, or kolmu broke its
//       contract: a result other than 3, an answer without its terminator,
//       or (32-bit Windows) the stack pointer moved over the call
//   64  the command line is wrong (EX_USAGE of BSD's sysexits.h)

#include <getopt.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kolmu.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace {

constexpr int exit_ok = 0;
constexpr int exit_error_text = 1;
constexpr int exit_library = 2;
constexpr int exit_usage = 64;

#if defined(_WIN32)
constexpr const char* library_file = "kolmu.dll";
#else
constexpr const char* library_file = "libkolmu.so";
#endif

// The folder this program lies in, with its trailing separator.
std::string own_folder() {
  std::string path(4096, '\0');
#if defined(_WIN32)
  const DWORD n = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n < path.size() ? n : 0);
#else
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  path.resize(n > 0 && static_cast<std::size_t>(n) < path.size() ? static_cast<std::size_t>(n) : 0);
#endif
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Beside this program (a build tree, or the folder of a Windows install),
// then in the installed plug-in folder.
std::vector<std::string> default_libraries() {
  const std::string folder = own_folder();
  std::vector<std::string> paths{folder + library_file};
#if defined(KOLMU_PLUGINDIR_FROM_BINDIR)
  paths.push_back(folder + KOLMU_PLUGINDIR_FROM_BINDIR + "/" + library_file);
#endif
  return paths;
}

// A --library argument as a path to load. Like any other file argument, a
// name without a folder is a file in the current folder: handed to the
// loader as it stands, it would be looked for along the loader's search path
// instead (LD_LIBRARY_PATH, the system folders; on Windows this program's
// own folder first).
std::string library_path(const std::string& argument) {
#if defined(_WIN32)
  // LoadLibrary searches even for a relative path with a folder in it;
  // only a full path is taken as it is.
  std::string full(MAX_PATH, '\0');
  const DWORD n = GetFullPathNameA(argument.c_str(), MAX_PATH, full.data(), nullptr);
  if (n == 0 || n >= MAX_PATH) return argument;
  full.resize(n);
  return full;
#else
  return argument.find('/') == std::string::npos ? "./" + argument : argument;
#endif
}

// The loader's own reason for the last failure.
std::string loader_error(const std::string& path) {
#if defined(_WIN32)
  const DWORD code = GetLastError();
  char* text = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string reason = n > 0 ? std::string(text, n) : std::string("unknown error");
  LocalFree(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' '))
    reason.pop_back();
  // Some texts hold the file's place as "%1" ("%1 is not a valid Win32
  // application."), left unfilled by FORMAT_MESSAGE_IGNORE_INSERTS.
  const std::size_t insert = reason.find("%1");
  if (insert != std::string::npos) reason.replace(insert, 2, path);
  return reason + " (error " + std::to_string(code) + ")";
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
int image_bits(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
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

Library open_library(const std::string& path) {
  Library library;
#if defined(_WIN32)
  // A broken file must not bring up a dialog box: the reason is printed.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  // The altered search path lets the library's own imports be found beside it.
  HMODULE module = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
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

constexpr const char* usage_line = "Usage: kolmu-host [--library PATH] FIRST SECOND PERCENT\n";

// The end of a usage error, once what was wrong has been said (by getopt,
// for the options, in its own words): the usage line, where to read more.
int usage_tail() {
  std::fprintf(stderr, "%sTry 'kolmu-host --help' for more information.\n", usage_line);
  return exit_usage;
}

// A usage error: what was wrong, the usage line, where to read more.
int usage_error(const std::string& what) {
  std::fprintf(stderr, "kolmu-host: %s\n", what.c_str());
  return usage_tail();
}

// Everything on stdout is checked when it leaves: a full disk or a closed
// pipe turns a printed answer into exit status 1, not a silent success.
int close_stdout(int status) {
  if (std::fclose(stdout) != 0) {
    std::fprintf(stderr, "kolmu-host: cannot write to standard output: %s\n", std::strerror(errno));
    return exit_error_text;
  }
  return status;
}

int print_help() {
  std::fputs(usage_line, stdout);
  std::fputs(
      "Mixes SECOND into FIRST by PERCENT (0 to 100) through the kolmu library,\n"
      "writes the mix to kolmu.bmp in the current folder and prints the library's\n"
      "answer: \"OK: .\" or a line beginning \"ERR: \".\n"
      "\n"
      "  --library PATH  load the library from PATH; a name without a folder is a\n"
      "                  file in the current folder\n"
      "  -h, --help      print this help and exit\n"
      "      --version   print the version and exit\n"
      "\n"
      "Without --library, the library is looked for at:\n",
      stdout);
  for (const std::string& path : default_libraries()) std::printf("  %s\n", path.c_str());
  std::fputs(
      "\n"
      "Exit status: 0 for \"OK: .\"; 1 for an \"ERR: \" answer or an answer that could\n"
      "not be written (a full disk, a closed pipe); 2 when the library cannot be\n"
      "loaded, has no kolmu or breaks its contract; 64 for a wrong command line.\n"
      "\n"
#if defined(_WIN32)
      "Full documentation: README.txt beside this program.\n"
#else
      "Full documentation: " KOLMU_DOCDIR "/README.md and 'man kolmu-host'.\n"
#endif
      "Report bugs to the kolmu developers, with the command and what it printed.\n",
      stdout);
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
bool has_white_space(const char* argument) {
  return std::strpbrk(argument, "\t\n\v\f\r ") != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  enum { option_version = 1000 };
  const option options[] = {
      {"help", no_argument, nullptr, 'h'},
      {"library", required_argument, nullptr, 'l'},
      {"version", no_argument, nullptr, option_version},
      {nullptr, 0, nullptr, 0},
  };
  std::string library_argument;
  bool have_library = false;
#if !defined(_WIN32)
  // A closed pipe on stdout is reported and gives status 1, as a full disk
  // does (close_stdout), rather than killing the process unannounced.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  // "+": options come first; whatever follows the first argument is an
  // argument, so "a b 25 --library X" is four too many words, not an option.
  // getopt reports a wrong option itself, in the words users know from
  // every other tool ("option '--help' doesn't allow an argument").
  for (;;) {
    const int c = getopt_long(argc, argv, "+h", options, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'h':
        return print_help();
      case option_version:
        return print_version();
      case 'l':
        if (*optarg == '\0') return usage_error("option '--library' needs a PATH");
        library_argument = optarg;
        have_library = true;
        break;
      default:
        return usage_tail();
    }
  }
  if (argc - optind != 3)
    return usage_error("expected FIRST SECOND PERCENT, got " + std::to_string(argc - optind) +
                       " argument" + (argc - optind == 1 ? "" : "s"));
  for (int i = optind; i < argc; ++i)
    if (*argv[i] == '\0') return usage_error("an empty argument cannot be a FIRST, SECOND or PERCENT");
  for (int i = optind; i < argc; ++i)
    if (has_white_space(argv[i]))
      return usage_error(std::string("'") + argv[i] + "' holds white space, which the job text cannot carry");

  const std::vector<std::string> libraries =
      have_library ? std::vector<std::string>{library_path(library_argument)} : default_libraries();
  Library library;
  std::string tried;
  for (const std::string& path : libraries) {
    library = open_library(path);
    if (library.handle != nullptr) {
      if (library.function == nullptr) {
        std::fprintf(stderr, "kolmu-host: %s has no function \"kolmu\": %s\n", path.c_str(),
                     library.error.c_str());
        return exit_library;
      }
      break;
    }
    tried += "  " + path + ": " + library.error + "\n";
  }
  if (library.handle == nullptr) {
    std::fprintf(stderr, "kolmu-host: cannot load the kolmu library; tried:\n%s", tried.c_str());
    return exit_library;
  }

  const std::string job =
      std::string(argv[optind]) + ' ' + argv[optind + 1] + ' ' + argv[optind + 2];
  // The library may write up to KOLMU_BUFFER_SIZE bytes whatever the job's
  // length, as a real host's fixed buffer would let it.
  std::vector<char> buffer(job.size() + 1 > KOLMU_BUFFER_SIZE ? job.size() + 1 : KOLMU_BUFFER_SIZE);
  std::memcpy(buffer.data(), job.c_str(), job.size() + 1);

  long moved = 0;
  const int result = call_kolmu(library.function, buffer.data(), moved);
  if (moved != 0) {
    std::fprintf(stderr,
                 "kolmu-host: the stack pointer moved by %ld bytes over the call: "
                 "kolmu must remove exactly its 24 bytes of arguments (__stdcall)\n",
                 moved);
    return exit_library;
  }
  if (result != 3) {
    std::fprintf(stderr, "kolmu-host: kolmu returned %d, not 3; its answer is not taken\n", result);
    return exit_library;
  }
  if (std::memchr(buffer.data(), '\0', buffer.size()) == nullptr) {
    std::fputs("kolmu-host: kolmu's answer has no terminator within the buffer\n", stderr);
    return exit_library;
  }
  std::printf("%s\n", buffer.data());
  return close_stdout(std::strncmp(buffer.data(), "OK: ", 4) == 0 ? exit_ok : exit_error_text);
}
