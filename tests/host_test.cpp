// Drives kolmu-host against the built library and against stub libraries
// that each break one rule: proves the export name, the calling convention,
// the host's command-line conventions and its exit codes.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bmp_writer.h"
#include "rules.h"
#include "scratch_dir.h"
#include "library.h"

#if defined(_WIN32)
#include <windows.h>

#include "windows_child.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kolmu_impl::test {
namespace {

namespace fs = std::filesystem;

// What a case does to the folder and the process before the host runs.
enum class Setup {
  none,
  copy_library,    // the library copied into the current folder
  copy_host,       // the host copied alone into the current folder, and run there
  not_a_library,   // a text file named like a library in the current folder
  search_path,     // Linux: the library's folder on LD_LIBRARY_PATH
  stdout_refused,  // stdout refuses writes: /dev/full, or a pipe closed at the far end
  pipe_closed,     // POSIX: stdout a pipe nobody reads, SIGPIPE at its default
  other_bits_dll,  // Windows: a DLL header of the other bitness in the current folder
};

struct HostRun {
  int status;
  std::string out;
  std::string err;
};

const char* const error_file = "host-stderr.txt";

#if defined(_WIN32)
std::string strip_carriage_returns(const std::string& text) {
  std::string out;
  for (const char c : text)
    if (c != '\r') out += c;
  return out;
}

// CreateProcess rather than _popen: no command interpreter between the test
// and the host to re-quote the arguments, and the exit code as it is.
HostRun run_host(const std::string& host, const std::string& arguments, Setup setup) {
  HostRun run{-1, "", ""};
  std::string command = "\"" + host + "\" " + arguments;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return run;
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  if (setup == Setup::stdout_refused) {
    // Nobody reads: every write to the pipe fails.
    CloseHandle(read_end);
    read_end = nullptr;
  }
  HANDLE error = CreateFileA(error_file, GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = error;
  PROCESS_INFORMATION process{};
  const BOOL started = start_child([&] {
    return CreateProcessA(host.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                          &startup, &process);
  });
  const DWORD start_error = started ? 0 : GetLastError();
  CloseHandle(write_end);
  if (error != INVALID_HANDLE_VALUE) CloseHandle(error);
  if (started) {
    char chunk[256];
    DWORD n = 0;
    while (read_end != nullptr && ReadFile(read_end, chunk, sizeof chunk, &n, nullptr) && n > 0)
      run.out.append(chunk, n);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(process.hProcess, &code)) run.status = static_cast<int>(code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  if (read_end != nullptr) CloseHandle(read_end);
  // The host prints in text mode: "\r\n" ends its lines.
  run.out = strip_carriage_returns(run.out);
  const Bytes err = read_file(error_file);
  run.err = strip_carriage_returns(std::string(err.begin(), err.end()));
  if (!started) run.err += "(the test could not start the host: error " + std::to_string(start_error) + ")";
  return run;
}
#else
// The host with its stdout a pipe whose reading end is already closed, as
// after `kolmu-host ... | head -c0`, and SIGPIPE at its default, as any
// shell leaves it (this test program may ignore it; the child must not).
// A death by a signal is reported as 128 + the signal, as a shell does.
HostRun run_host_into_closed_pipe(const std::string& host, const std::string& arguments) {
  HostRun run{-1, "", ""};
  const std::string command = "exec \"" + host + "\" " + arguments;
  int ends[2];
  if (pipe(ends) != 0) return run;
  close(ends[0]);
  const pid_t child = fork();
  if (child == 0) {
    signal(SIGPIPE, SIG_DFL);
    const int error = open(error_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (error < 0 || dup2(ends[1], 1) < 0 || dup2(error, 2) < 0) _exit(126);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ends[1]);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  const Bytes err = read_file(error_file);
  run.err.assign(err.begin(), err.end());
  return run;
}

HostRun run_host(const std::string& host, const std::string& arguments, Setup setup) {
  if (setup == Setup::pipe_closed) return run_host_into_closed_pipe(host, arguments);
  std::string command = "\"" + host + "\" " + arguments + " 2>" + error_file;
  if (setup == Setup::search_path)
    command = "LD_LIBRARY_PATH='" + fs::path(KOLMU_LIBRARY).parent_path().string() + "' " + command;
  if (setup == Setup::stdout_refused) command += " >/dev/full";
  HostRun run{-1, "", ""};
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char chunk[256];
  while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) run.out += chunk;
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const Bytes err = read_file(error_file);
  run.err.assign(err.begin(), err.end());
  return run;
}
#endif

std::string quoted(const std::string& path) { return "\"" + path + "\""; }
std::string library_option(const char* file) { return "--library " + quoted(built_file(file)); }
const std::string library_name = fs::path(built_file(KOLMU_LIBRARY)).filename().string();
const std::string host_name = fs::path(built_file(KOLMU_HOST)).filename().string();

#if defined(_WIN32)
const char* const not_a_library = "not-a-library.dll";
#else
const char* const not_a_library = "not-a-library.so";
#endif

// The answer of the stub that fills the whole buffer.
std::string full_answer() {
  std::string answer = "OK: ";
  for (int i = 4; i < KOLMU_BUFFER_SIZE - 1; ++i) answer += static_cast<char>('a' + i % 26);
  return answer + "\n";
}

const std::string usage_line = "Usage: kolmu-host [--library PATH] FIRST SECOND PERCENT\n";

// --version in GNU form: name, package and version, then copyright, licence
// and warranty.
const std::string version_text = std::string("kolmu-host (kolmu) ") + KOLMU_VERSION_STRING +
                                 "\n"
                                 "Copyright (C) 2026 The kolmu developers.\n"
                                 "License MIT: the LICENSE file that comes with kolmu.\n"
                                 "This is free software: you are free to change and redistribute it.\n"
                                 "There is NO WARRANTY, to the extent permitted by law.\n";
const std::string help_end = "Report bugs to the kolmu developers, with the command and what it printed.\n";

// getopt's own words for a wrong option: glibc's on Linux, mingw-w64's on
// Windows.
#if defined(_WIN32)
std::string no_value_allowed(const char* option) {
  return std::string("option doesn't take an argument -- ") + option;
}
std::string value_needed(const char* option) { return std::string("option requires an argument -- ") + option; }
std::string unknown_long(const char* option) { return std::string("unknown option -- ") + option; }
std::string unknown_short(char option) { return std::string("unknown option -- ") + option; }
#else
std::string no_value_allowed(const char* option) {
  return std::string("option '--") + option + "' doesn't allow an argument";
}
std::string value_needed(const char* option) {
  return std::string("option '--") + option + "' requires an argument";
}
std::string unknown_long(const char* option) { return std::string("unrecognized option '--") + option + "'"; }
std::string unknown_short(char option) { return std::string("invalid option -- '") + option + "'"; }
#endif

// A DLL that a host of the other bitness built: the first bytes of a PE
// image, enough for the loader to refuse it and the host to read why.
Bytes other_bits_dll() {
  Bytes dll(1024, 0);
  dll[0] = 'M';
  dll[1] = 'Z';
  dll[0x3c] = 0x80;  // e_lfanew: where "PE\0\0" lies
  dll[0x80] = 'P';
  dll[0x81] = 'E';
  const unsigned machine = sizeof(void*) == 4 ? 0x8664 : 0x014c;  // AMD64 : I386
  dll[0x84] = static_cast<unsigned char>(machine & 0xff);
  dll[0x85] = static_cast<unsigned char>(machine >> 8);
  return dll;
}
const std::string own_bits = std::to_string(sizeof(void*) * 8);
const std::string other_bits = sizeof(void*) == 4 ? "64" : "32";

struct HostCase {
  const char* name;
  std::string arguments;
  Setup setup;
  int status;
  std::string out;                // stdout exactly, or its start when out_is_prefix
  bool out_is_prefix;
  bool writes_output;             // a job ran and left kolmu.bmp
  std::vector<std::string> err;   // each must appear in stderr; none: stderr empty
  std::string out_end = "";       // when set, how stdout must end
  std::vector<std::string> err_once = {};  // each must appear in stderr exactly once
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

const std::string ok = "OK: .\n";

const HostCase host_cases[] = {
    // Jobs and their answers.
    {"library_beside_the_host", "a.bmp b.bmp 25", Setup::none, 0, ok, false, true, {}},
    {"library_option", library_option(KOLMU_LIBRARY) + " a.bmp b.bmp 75", Setup::none, 0, ok, false, true, {}},
    {"library_option_with_equals", "--library=" + quoted(built_file(KOLMU_LIBRARY)) + " a.bmp b.bmp 75",
     Setup::none, 0, ok, false, true, {}},
    {"error_text", "a.bmp missing.bmp 25", Setup::none, 1,
     "ERR: unable to open file 'missing.bmp'...\n", false, false, {}},
    {"double_dash_ends_options", "-- -a.bmp b.bmp 25", Setup::none, 0, ok, false, true, {}},
    {"negative_percent_is_an_argument", "a.bmp b.bmp -5", Setup::none, 0, ok, false, true, {}},

    // Help and version: stdout, status 0, nothing run.
    {"help_short", "-h", Setup::none, 0, usage_line, true, false, {}},
    {"help_long", "--help", Setup::none, 0, usage_line, true, false, {}, help_end},
    {"version", "--version", Setup::none, 0, version_text, false, false, {}},

    // Usage errors: status 64, the usage on stderr, nothing run.
    {"no_arguments", "", Setup::none, 64, "", false, false, {"got 0 arguments"}},
    {"two_arguments", "a.bmp b.bmp", Setup::none, 64, "", false, false, {"got 2 arguments"}},
    {"four_arguments", "a.bmp b.bmp 25 extra", Setup::none, 64, "", false, false, {"got 4 arguments"}},
    {"option_after_the_arguments", "a.bmp b.bmp 25 " + library_option(KOLMU_LIBRARY), Setup::none, 64, "",
     false, false, {"got 5 arguments"}},
    {"unknown_long_option", "--frobnicate a.bmp b.bmp 25", Setup::none, 64, "", false, false,
     {unknown_long("frobnicate")}},
    {"unknown_short_option", "-a.bmp b.bmp 25", Setup::none, 64, "", false, false, {unknown_short('a')}},
    {"help_given_a_value", "--help=x", Setup::none, 64, "", false, false, {no_value_allowed("help")}},
    {"version_given_a_value", "--version=x a.bmp b.bmp 25", Setup::none, 64, "", false, false,
     {no_value_allowed("version")}},
    {"library_option_without_path", "--library", Setup::none, 64, "", false, false,
     {value_needed("library")}},
    {"library_option_with_empty_path", "--library= a.bmp b.bmp 25", Setup::none, 64, "", false, false,
     {"'--library' needs a PATH"}},
    {"name_with_white_space", "\"a .bmp\" b.bmp 25", Setup::none, 64, "", false, false,
     {"'a .bmp' holds white space"}},
    // Every byte the job text counts as white space, not the space alone.
    // (The name is not compared: under Windows a carriage return does not
    // survive the text-mode pipe the test reads stderr through.)
    {"name_with_tab", "\"a\t.bmp\" b.bmp 25", Setup::none, 64, "", false, false,
     {"holds white space"}},
    {"name_with_vertical_tab", "\"a\v.bmp\" b.bmp 25", Setup::none, 64, "", false, false,
     {"holds white space"}},
    {"name_with_form_feed", "\"a\f.bmp\" b.bmp 25", Setup::none, 64, "", false, false,
     {"holds white space"}},
    {"name_with_carriage_return", "a.bmp \"b\r.bmp\" 25", Setup::none, 64, "", false, false,
     {"holds white space"}},
    {"empty_name", "\"\" b.bmp 25", Setup::none, 64, "", false, false, {"an empty argument"}},
    {"empty_percent", "a.bmp b.bmp \"\"", Setup::none, 64, "", false, false, {"an empty argument"}},

    // A name without a folder is a file in the current folder, never looked
    // up along the loader's search path (which holds the library here: on
    // Windows the host's own folder, on Linux LD_LIBRARY_PATH).
    {"library_name_in_the_current_folder", "--library " + library_name + " a.bmp b.bmp 25",
     Setup::copy_library, 0, ok, false, true, {}},
    {"library_name_not_searched_for", "--library " + library_name + " a.bmp b.bmp 25",
     Setup::search_path, 2, "", false, false, {"cannot load", library_name}},

    // Libraries that cannot be used: the reason, every path tried, status 2.
    {"library_missing", "--library no-such-library a.bmp b.bmp 25", Setup::none, 2, "", false, false,
#if defined(_WIN32)
     {"tried:", "no-such-library: ", "(error 126)"}},
#else
     // The loader's reason names the file too: said once, not twice.
     {"tried:\n  ./no-such-library: ", "No such file or directory"}, "", {"no-such-library"}},
#endif
    {"default_paths_all_tried", "a.bmp b.bmp 25", Setup::copy_host, 2, "", false, false,
#if defined(_WIN32)
     {"tried:", library_name + ": "}},
#else
     {"tried:", "/" + library_name + ": ", "/../lib/kolmu/" + library_name + ": "}},
#endif
#if defined(_WIN32)
    {"library_of_the_other_bitness", "--library other-bits.dll a.bmp b.bmp 25", Setup::other_bits_dll, 2,
     "", false, false,
     {"other-bits.dll: a " + other_bits + "-bit DLL cannot be loaded by this " + own_bits + "-bit host"}},
#endif
    {"not_a_library", std::string("--library ") + not_a_library + " a.bmp b.bmp 25", Setup::not_a_library,
     2, "", false, false, {"cannot load", not_a_library}},
    {"library_without_kolmu", library_option(KOLMU_STUB_NO_KOLMU_FILE) + " a.bmp b.bmp 25", Setup::none, 2,
     "", false, false, {"has no function \"kolmu\""}},

    // Libraries that break the contract of the call.
    {"answer_fills_the_whole_buffer", library_option(KOLMU_STUB_FILLS_BUFFER_FILE) + " a.bmp b.bmp 25",
     Setup::none, 0, full_answer(), false, false, {}},
    {"answer_without_terminator", library_option(KOLMU_STUB_UNTERMINATED_FILE) + " a.bmp b.bmp 25",
     Setup::none, 2, "", false, false, {"no terminator"}},
    {"result_other_than_3", library_option(KOLMU_STUB_RETURNS_7_FILE) + " a.bmp b.bmp 25", Setup::none, 2,
     "", false, false, {"kolmu returned 7, not 3"}},
#if defined(KOLMU_WRONG_LEAVES_ARGUMENTS)
    // The 32-bit host checks the stack pointer over the call: a kolmu that
    // is not __stdcall is refused even though it answers "OK: .".
    {"callee_leaves_its_arguments", library_option(KOLMU_WRONG_LEAVES_ARGUMENTS) + " a.bmp b.bmp 25",
     Setup::none, 2, "", false, false, {"moved by -24 bytes"}},
    {"callee_removes_28_bytes", library_option(KOLMU_WRONG_REMOVES_28) + " a.bmp b.bmp 25", Setup::none, 2,
     "", false, false, {"moved by 4 bytes"}},
#endif

    // An answer that cannot be written out is a failure, not a success.
    {"answer_not_written", "a.bmp b.bmp 25", Setup::stdout_refused, 1, "", false, true,
     {"cannot write to standard output"}},
    {"help_not_written", "--help", Setup::stdout_refused, 1, "", false, false,
     {"cannot write to standard output"}},
#if !defined(_WIN32)
    // A closed pipe too: SIGPIPE is ignored, so the write fails with EPIPE.
    {"answer_into_a_closed_pipe", "a.bmp b.bmp 25", Setup::pipe_closed, 1, "", false, true,
     {"cannot write to standard output: Broken pipe"}},
    {"version_into_a_closed_pipe", "--version", Setup::pipe_closed, 1, "", false, false,
     {"cannot write to standard output: Broken pipe"}},
#endif
};

class Host : public testing::TestWithParam<HostCase> {};

TEST_P(Host, FollowsTheConventions) {
  const HostCase& c = GetParam();
  ScratchDir dir{"host"};
  write_file("a.bmp", make_bmp(9, 7, 24, 1));
  write_file("b.bmp", make_bmp(9, 7, 24, 2));
  write_file("-a.bmp", make_bmp(9, 7, 24, 3));
  std::string host = built_file(KOLMU_HOST);
  if (c.setup == Setup::copy_library)
    fs::copy_file(built_file(KOLMU_LIBRARY), library_name);
  if (c.setup == Setup::copy_host) {
    fs::copy_file(host, host_name);
    host = (dir.path() / host_name).string();
  }
  if (c.setup == Setup::not_a_library)
    write_file(not_a_library, Bytes(300, 'x'));
  if (c.setup == Setup::other_bits_dll) write_file("other-bits.dll", other_bits_dll());

  const HostRun run = run_host(host, c.arguments, c.setup);
  // All the host did, with any one expectation that fails: a rare failure
  // must be readable from the log of the run that saw it.
  const std::string seen = std::string(c.name) + ": status " + std::to_string(run.status) + ", stdout \"" +
                           run.out + "\", stderr \"" + run.err + "\"";
  EXPECT_EQ(run.status, c.status) << seen;
  if (c.out_is_prefix) {
    EXPECT_EQ(run.out.substr(0, c.out.size()), c.out) << seen;
  } else {
    EXPECT_EQ(run.out, c.out) << seen;
  }
  if (!c.out_end.empty()) {
    EXPECT_TRUE(run.out.size() >= c.out_end.size() &&
                run.out.compare(run.out.size() - c.out_end.size(), c.out_end.size(), c.out_end) == 0)
        << seen << "; want stdout to end \"" << c.out_end << "\"";
  }
  if (c.err.empty()) {
    EXPECT_EQ(run.err, "") << seen;
  }
  for (const std::string& part : c.err)
    EXPECT_NE(run.err.find(part), std::string::npos) << seen << "; want stderr to hold \"" << part << "\"";
  for (const std::string& part : c.err_once) {
    const std::size_t first = run.err.find(part);
    EXPECT_TRUE(first != std::string::npos && run.err.find(part, first + 1) == std::string::npos)
        << seen << "; want stderr to hold \"" << part << "\" once";
  }
  if (c.status == 64) {
    EXPECT_NE(run.err.find(usage_line), std::string::npos) << seen;
  }
  EXPECT_EQ(fs::exists("kolmu.bmp"), c.writes_output) << seen;
}

INSTANTIATE_TEST_SUITE_P(Cases, Host, testing::ValuesIn(host_cases),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

#if defined(_WIN32)
// kolmu-host.exe carries a version resource, as kolmu.dll does: the
// version, and its own name and type.
TEST(HostFile, HasAVersionResource) {
  const std::string host = built_file(KOLMU_HOST);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(host.c_str(), &ignored);
  ASSERT_NE(size, 0u) << host << " has no version resource";
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoA(host.c_str(), 0, size, info.data()));
  const auto value = [&](const char* name) {
    char* text = nullptr;
    UINT length = 0;
    const std::string path = std::string("\\StringFileInfo\\040904B0\\") + name;
    if (!VerQueryValueA(info.data(), path.c_str(), reinterpret_cast<void**>(&text), &length) || length == 0)
      return std::string();
    return std::string(text);
  };
  EXPECT_EQ(value("FileVersion"), KOLMU_VERSION_STRING);
  EXPECT_EQ(value("OriginalFilename"), "kolmu-host.exe");
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
  EXPECT_EQ(fixed->dwFileVersionMS, static_cast<DWORD>(KOLMU_VERSION_MAJOR << 16 | KOLMU_VERSION_MINOR));
}
#endif

}  // namespace
}  // namespace kolmu_impl::test
