// Drives kolmu-host against the built library and against stub libraries
// that each break one rule: proves the export name, the calling convention,
// the host's command-line conventions and its exit codes.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <string>
#include <vector>

#include "bmp_writer.h"
#include "rules.h"
#include "scratch_dir.h"
#include "library.h"
#include "texts.h"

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

std::wstring wide(const std::string& utf8) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// CreateProcess rather than _popen: no command interpreter between the test
// and the host to re-quote the arguments, and the exit code as it is. The
// W call, with the host's path and command line given in UTF-8: a name the
// ANSI code page cannot spell reaches the host as it is.
HostRun run_host(const std::string& host, const std::string& arguments, Setup setup) {
  HostRun run{-1, "", ""};
  std::wstring command = wide("\"" + host + "\" " + arguments);
  const std::wstring host_path = wide(host);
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
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = error;
  PROCESS_INFORMATION process{};
  const BOOL started = start_child([&] {
    return CreateProcessW(host_path.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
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

const std::string usage_line = "Usage: kolmu-host [--library PATH] [-o FILE] FIRST SECOND PERCENT\n";

// --version in GNU form: name, package and version, then copyright, licence
// and warranty.
const std::string version_text = std::string("kolmu-host (kolmu) ") + KOLMU_VERSION_STRING +
                                 "\n"
                                 "Copyright (C) 2026 The kolmu developers.\n"
                                 "License MIT: the LICENSE file that comes with kolmu.\n"
                                 "This is free software: you are free to change and redistribute it.\n"
                                 "There is NO WARRANTY, to the extent permitted by law.\n";
const std::string help_end = "Report bugs to the kolmu developers, with the command and what it printed.\n";

// What a wrong option is answered, in glibc getopt's words on every
// platform, after the program's short name.
std::string no_value_allowed(const char* option) {
  return std::string("kolmu-host: option '--") + option + "' doesn't allow an argument";
}
std::string value_needed(const char* option) {
  return std::string("kolmu-host: option '--") + option + "' requires an argument";
}
std::string unknown_long(const char* option) {
  return std::string("kolmu-host: unrecognized option '--") + option + "'";
}
std::string unknown_short(char option) {
  return std::string("kolmu-host: invalid option -- '") + option + "'";
}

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
     text_of(Outcome::open_second, "a.bmp", "missing.bmp") + "\n", false, false, {}},
    {"double_dash_ends_options", "-- -a.bmp b.bmp 25", Setup::none, 0, ok, false, true, {}},
    {"percent_with_a_sign", "a.bmp b.bmp +25", Setup::none, 0, ok, false, true, {}},
    {"percent_with_leading_zeros", "a.bmp b.bmp 0100", Setup::none, 0, ok, false, true, {}},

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
    // What the library would read as another number, or clamp: the tool
    // names it instead. A negative one is an argument, not an option, and
    // refused as a PERCENT.
    {"percent_with_a_fraction", "a.bmp b.bmp 0.5", Setup::none, 64, "", false, false,
     {"kolmu-host: PERCENT '0.5' is not a whole number from 0 to 100"}},
    {"percent_in_words", "a.bmp b.bmp fifty", Setup::none, 64, "", false, false,
     {"PERCENT 'fifty' is not a whole number"}},
    {"percent_over_100", "a.bmp b.bmp 101", Setup::none, 64, "", false, false,
     {"PERCENT '101' is not a whole number"}},
    {"negative_percent", "a.bmp b.bmp -5", Setup::none, 64, "", false, false,
     {"PERCENT '-5' is not a whole number"}},
    {"percent_with_a_tail", "a.bmp b.bmp 40abc", Setup::none, 64, "", false, false,
     {"PERCENT '40abc' is not a whole number"}},
    // The library answers only "insufficient parameters" for these.
    {"first_name_over_99_bytes", std::string(100, 'f') + " b.bmp 25", Setup::none, 64, "", false, false,
     {"is 100 bytes long; a name holds at most 99 bytes"}},
    {"second_name_over_99_bytes", "a.bmp " + std::string(120, 's') + " 25", Setup::none, 64, "", false,
     false, {"'" + std::string(120, 's') + "' is 120 bytes long"}},
    {"name_of_99_bytes", std::string(95, 'n') + ".bmp b.bmp 25", Setup::none, 1,
     text_of(Outcome::open_first, std::string(95, 'n') + ".bmp", "") + "\n", false, false, {}},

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
  // One prefix for every message, the program's short name, however the
  // program was started (here by its full path).
  if (!c.err.empty()) {
    EXPECT_EQ(run.err.rfind("kolmu-host: ", 0), 0u) << seen;
  }
  EXPECT_EQ(fs::exists("kolmu.bmp"), c.writes_output) << seen;
}

INSTANTIATE_TEST_SUITE_P(Cases, Host, testing::ValuesIn(host_cases),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// -o FILE: the mix at FILE, replaced whole or not at all, its access kept;
// kolmu.bmp in the current folder untouched, nothing left beside FILE.
struct OutputCase {
  const char* name;
  std::string arguments;
  bool old_file;        // FILE exists before the run
  int status;
  std::string out;      // stdout exactly
  int percent;          // FILE must hold the mix at this; -1: FILE as it was
  std::string err = ""; // must appear in stderr; none: stderr empty
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

const std::string mix_file = (fs::path("out") / "mix.bmp").string();

const OutputCase output_cases[] = {
    {"new_file", "-o " + mix_file + " a.bmp b.bmp 30", false, 0, ok, 30},
    {"replaced_file", "--output=" + mix_file + " a.bmp b.bmp 70", true, 0, ok, 70},
    {"long_option_with_a_separate_value", "--output " + mix_file + " a.bmp b.bmp 50", true, 0, ok, 50},
    // The names are the current folder's, not the private folder's.
    {"names_with_folders", "-o " + mix_file + " " + (fs::path("out") / ".." / "a.bmp").string() + " b.bmp 40",
     true, 0, ok, 40},
    {"failing_job_keeps_the_file", "-o " + mix_file + " a.bmp missing.bmp 30", true, 1,
     text_of(Outcome::open_second, "a.bmp", "missing.bmp") + "\n", -1},
    {"answer_names_the_file_as_given", "-o " + mix_file + " text.bmp b.bmp 30", true, 1,
     text_of(Outcome::not_bitmap_first, "text.bmp", "b.bmp") + "\n", -1},
    {"first_output_of_a_failing_job", "-o " + mix_file + " a.bmp text.bmp 30", false, 1,
     text_of(Outcome::not_bitmap_second, "a.bmp", "text.bmp") + "\n", -1},
    {"folder_as_the_file", "-o out a.bmp b.bmp 30", true, 1, "", -1,
     "kolmu-host: cannot write 'out': it is a folder"},
};

class OutputOption : public testing::TestWithParam<OutputCase> {};

TEST_P(OutputOption, PutsTheMixAtFileAlone) {
  const OutputCase& c = GetParam();
  ScratchDir dir{"host-output"};
  const Bytes a = make_bmp(9, 7, 24, 1);
  const Bytes b = make_bmp(9, 7, 24, 2);
  const Bytes here = {'h', 'e', 'r', 'e'};
  const Bytes there = {'t', 'h', 'e', 'r', 'e'};
  write_file("a.bmp", a);
  write_file("b.bmp", b);
  write_file("text.bmp", Bytes(64, 't'));
  write_file("kolmu.bmp", here);
  fs::create_directory("out");
  if (c.old_file) write_file(mix_file, there);
#if !defined(_WIN32)
  // An access of its own, which the replacement must keep.
  if (c.old_file) {
    ASSERT_EQ(chmod(mix_file.c_str(), 0640), 0);
  }
#endif

  const HostRun run = run_host(built_file(KOLMU_HOST), c.arguments, Setup::none);
  const std::string seen = std::string(c.name) + ": status " + std::to_string(run.status) + ", stdout \"" +
                           run.out + "\", stderr \"" + run.err + "\"";
  EXPECT_EQ(run.status, c.status) << seen;
  EXPECT_EQ(run.out, c.out) << seen;
  if (c.err.empty()) {
    EXPECT_EQ(run.err, "") << seen;
  } else {
    EXPECT_NE(run.err.find(c.err), std::string::npos) << seen;
  }
  EXPECT_EQ(read_file("kolmu.bmp"), here) << seen << ": ./kolmu.bmp changed";
  if (c.percent >= 0) {
    EXPECT_EQ(read_file(mix_file), expected_mix(a, b, c.percent, 24)) << seen;
  } else if (c.old_file) {
    EXPECT_EQ(read_file(mix_file), there) << seen << ": FILE changed";
  } else {
    EXPECT_FALSE(fs::exists(mix_file)) << seen;
  }
  // No private folder, no link, nothing else left beside FILE or here.
  EXPECT_EQ(others_in("out", {"mix.bmp"}), std::vector<std::string>{}) << seen;
  EXPECT_EQ(dir.others({"a.bmp", "b.bmp", "text.bmp", "kolmu.bmp", "out", error_file}),
            std::vector<std::string>{})
      << seen;
#if !defined(_WIN32)
  struct stat info {};
  if (c.old_file && c.status == 0) {
    ASSERT_EQ(stat(mix_file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u) << seen << ": FILE's access was not kept";
    EXPECT_EQ(info.st_nlink, 1u) << seen;
  }
#endif
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputOption, testing::ValuesIn(output_cases),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

#if !defined(_WIN32)
// FILE on another file system than the current folder: the job runs beside
// FILE, so its rename never crosses file systems (a rename from the current
// folder could not replace FILE at all, and a copy would not be whole).
TEST(OutputOption, FileOnAnotherFileSystem) {
  ScratchDir dir{"host-output"};
  const Bytes a = make_bmp(9, 7, 24, 1);
  const Bytes b = make_bmp(9, 7, 24, 2);
  write_file("a.bmp", a);
  write_file("b.bmp", b);
  struct stat here {};
  struct stat shm {};
  ASSERT_EQ(stat(".", &here), 0);
  if (stat("/dev/shm", &shm) != 0 || shm.st_dev == here.st_dev)
    GTEST_SKIP() << "no /dev/shm on a file system of its own beside " << dir.path();
  std::string folder = "/dev/shm/kolmu-host-test-XXXXXX";
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  const std::string file = folder + "/mix.bmp";
  write_file(file, Bytes{'o', 'l', 'd'});
  ASSERT_EQ(chmod(file.c_str(), 0604), 0);
  const HostRun run = run_host(built_file(KOLMU_HOST), "-o " + file + " a.bmp b.bmp 35", Setup::none);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, ok) << run.err;
  EXPECT_EQ(read_file(file), expected_mix(a, b, 35, 24));
  struct stat info {};
  EXPECT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0604u);
  EXPECT_EQ(others_in(folder, {"mix.bmp"}), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists("kolmu.bmp"));
  fs::remove_all(folder);
}

// Without /proc the names cannot go by descriptor: they are given from the
// root, and still mean the current folder's files.
TEST(OutputOption, WithoutProc) {
  ScratchDir dir{"host-output"};
  const Bytes a = make_bmp(9, 7, 24, 1);
  const Bytes b = make_bmp(9, 7, 24, 2);
  write_file("a.bmp", a);
  fs::create_directory("sub");
  write_file("sub/b.bmp", b);
  fs::create_directory("out");
  // An empty /proc but for the one file a sanitizer build's runtime reads
  // its options from: its leak checker, which needs the real /proc, is
  // kept out of this run; its warnings go to stderr, not compared.
  const std::string without_proc = "mount -t tmpfs none /proc && mkdir /proc/self && "
                                   "printf \"ASAN_OPTIONS=detect_leaks=0\\000\" >/proc/self/environ";
  const std::string unshare = "unshare --mount --propagation private sh -c '" + without_proc;
  if (std::system((unshare + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "cannot hide /proc in a mount namespace of its own (needs root and unshare)";
  const std::string unshared = unshare + " && exec \"" + built_file(KOLMU_HOST) + "\" --library \"" +
                               built_file(KOLMU_LIBRARY) + "\" ";
  const auto run = [&](const std::string& arguments) {
    std::string out;
    std::FILE* pipe = popen((unshared + arguments + "' 2>/dev/null").c_str(), "r");
    char chunk[256];
    while (pipe != nullptr && std::fgets(chunk, sizeof chunk, pipe) != nullptr) out += chunk;
    const int status = pipe != nullptr ? pclose(pipe) : -1;
    return std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + " " + out;
  };
  EXPECT_EQ(run("-o out/mix.bmp a.bmp sub/b.bmp 45"), "0 " + ok);
  EXPECT_EQ(read_file("out/mix.bmp"), expected_mix(a, b, 45, 24));
  EXPECT_EQ(run("-o out/mix.bmp a.bmp missing.bmp 45"),
            "1 " + text_of(Outcome::open_second, "a.bmp", "missing.bmp") + "\n");
  EXPECT_EQ(read_file("out/mix.bmp"), expected_mix(a, b, 45, 24));
  EXPECT_EQ(others_in("out", {"mix.bmp"}), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists("kolmu.bmp"));
}
#endif

#if defined(_WIN32)
// Names the ANSI code page cannot spell. Wine's is 1252 here, whose best
// fit for "Å" (L with stroke) is "L" and for "Ä" (a with
// ogonek) "a": an A call turns each such name into another file's.
const std::string stroke_l = "\xC5\x81";
const std::string ogonek_a = "\xC4\x85";

// Whether the ANSI code page has every letter of `utf8`: a round trip
// gives it back.
bool spelled_by_the_code_page(const std::string& utf8) {
  const std::wstring text = wide(utf8);
  char ansi[256];
  const int n = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), ansi, sizeof ansi,
                                    nullptr, nullptr);
  wchar_t back[256];
  const int m = MultiByteToWideChar(CP_ACP, 0, ansi, n, back, 256);
  return n > 0 && m == static_cast<int>(text.size()) && std::wmemcmp(back, text.data(), text.size()) == 0;
}

// kolmu-host.exe finds its own folder in UTF-16: from "Łukasz" it loads
// the DLL beside it, not the one in the "Lukasz" beside that.
TEST(HostNames, LoadsItsOwnDllFromAFolderTheCodePageCannotSpell) {
  ScratchDir dir{"host-names"};
  const Bytes a = make_bmp(9, 7, 24, 1);
  const Bytes b = make_bmp(9, 7, 24, 2);
  write_file("a.bmp", a);
  write_file("b.bmp", b);
  const fs::path own = dir.path() / fs::u8path(stroke_l + "ukasz");
  const fs::path other = dir.path() / "Lukasz";
  fs::create_directory(own);
  fs::create_directory(other);
  for (const fs::path& folder : {own, other}) fs::copy_file(built_file(KOLMU_HOST), folder / host_name);
  fs::copy_file(built_file(KOLMU_LIBRARY), own / library_name);
  // The other folder's answers 7: loaded, it fails the run.
  fs::copy_file(built_file(KOLMU_STUB_RETURNS_7_FILE), other / library_name);

  const HostRun run = run_host((own / host_name).u8string(), "a.bmp b.bmp 25", Setup::none);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, ok) << run.err;
  EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(a, b, 25, 24));
}

// A name the code page cannot spell is passed on as its short name, or
// refused with the reason: never as the name of the file beside it.
TEST(HostNames, NameTheCodePageCannotSpellIsNeverAnother) {
  ScratchDir dir{"host-names"};
  const Bytes stroke = make_bmp(9, 7, 24, 1);
  const Bytes plain = make_bmp(9, 7, 24, 5);
  const Bytes b = make_bmp(9, 7, 24, 2);
  write_file(fs::u8path(stroke_l + "odz.bmp"), stroke);
  write_file("Lodz.bmp", plain);
  write_file("b.bmp", b);
  const HostRun run = run_host(built_file(KOLMU_HOST), stroke_l + "odz.bmp b.bmp 50", Setup::none);
  if (run.status == 0) {
    EXPECT_EQ(run.out, ok);
    EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(stroke, b, 50, 24))
        << "not the mix of " << stroke_l << "odz.bmp";
  } else {
    EXPECT_EQ(run.status, 64) << run.err;
    EXPECT_NE(run.err.find("cannot be passed on"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists("kolmu.bmp"));
  }
  std::printf("[ figures  ] %s\n", run.status == 0 ? "mixed by its short name" : "refused");

  // A file that does not exist has no short name: refused, whatever lies
  // beside it under the best fit.
  fs::remove("kolmu.bmp");
  write_file("Laka.bmp", plain);
  const std::string name = "L" + ogonek_a + "ka.bmp";
  const HostRun missing = run_host(built_file(KOLMU_HOST), name + " b.bmp 50", Setup::none);
  if (spelled_by_the_code_page(name)) {
    // A code page of central Europe (1250) has the letter: the name is
    // passed on as it is, and is missing.
    EXPECT_EQ(missing.status, 1) << missing.err;
    EXPECT_EQ(missing.out, text_of(Outcome::open_first, name, "") + "\n");
  } else {
    EXPECT_EQ(missing.status, 64) << missing.out << missing.err;
    EXPECT_NE(missing.err.find("kolmu-host: '" + name + "' cannot be passed on"), std::string::npos)
        << missing.err;
  }
  EXPECT_FALSE(fs::exists("kolmu.bmp"));
}

// With -o the names are full paths, in the code page or short.
TEST(HostNames, OutputWithANameTheCodePageCannotSpell) {
  ScratchDir dir{"host-names"};
  const Bytes stroke = make_bmp(9, 7, 24, 1);
  const Bytes b = make_bmp(9, 7, 24, 2);
  fs::create_directory(fs::u8path(stroke_l + "ukasz"));
  write_file(fs::u8path(stroke_l + "ukasz") / "a.bmp", stroke);
  write_file("b.bmp", b);
  const std::string file = (fs::u8path(stroke_l + "ukasz") / "mix.bmp").u8string();
  const std::string first = (fs::u8path(stroke_l + "ukasz") / "a.bmp").u8string();
  const HostRun run = run_host(built_file(KOLMU_HOST), "-o " + file + " " + first + " b.bmp 60", Setup::none);
  if (run.status == 0) {
    EXPECT_EQ(run.out, ok);
    EXPECT_EQ(read_file(fs::u8path(file)), expected_mix(stroke, b, 60, 24));
  } else {
    EXPECT_EQ(run.status, 64) << run.err;
    EXPECT_NE(run.err.find("cannot be passed on"), std::string::npos) << run.err;
  }
  EXPECT_FALSE(fs::exists("kolmu.bmp"));
}
#endif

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
