// Drives kolmu-host against the built library: proves the export name, the
// calling convention and the host's exit codes.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "bmp_writer.h"
#include "library.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/wait.h>
#endif

namespace kolmu_impl::test {
namespace {

struct HostRun {
  int status;
  std::string out;
};

#if defined(_WIN32)
// CreateProcess rather than _popen: no command interpreter between the test
// and the host to re-quote the arguments, and the exit code as it is.
HostRun run_host(const std::string& arguments) {
  HostRun run{-1, ""};
  const std::string host = built_file(KOLMU_HOST);
  std::string command = "\"" + host + "\" " + arguments;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return run;
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE error = nullptr;
  DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(),
                  &error, 0, TRUE, DUPLICATE_SAME_ACCESS);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = error;
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessA(host.c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                                      nullptr, nullptr, &startup, &process);
  CloseHandle(write_end);
  if (error != nullptr) CloseHandle(error);
  if (started) {
    char chunk[256];
    DWORD n = 0;
    while (ReadFile(read_end, chunk, sizeof chunk, &n, nullptr) && n > 0) run.out.append(chunk, n);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(process.hProcess, &code)) run.status = static_cast<int>(code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CloseHandle(read_end);
  // The host prints in text mode: "\r\n" ends its line.
  std::string out;
  for (const char c : run.out)
    if (c != '\r') out += c;
  run.out = out;
  return run;
}
#else
HostRun run_host(const std::string& arguments) {
  const std::string command = std::string("\"") + KOLMU_HOST + "\" " + arguments;
  HostRun run{-1, ""};
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char chunk[256];
  while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) run.out += chunk;
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}
#endif

struct HostCase {
  const char* name;
  std::string arguments;
  int status;
  std::string out;
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

const HostCase host_cases[] = {
    {"ok_with_library_beside_it", "a.bmp b.bmp 25", 0, "OK: .\n"},
    {"arguments_joined_with_spaces", "a.bmp b.bmp 25 extra words", 0, "OK: .\n"},
    {"explicit_library", "--library \"" + built_file(KOLMU_LIBRARY) + "\" a.bmp b.bmp 75", 0, "OK: .\n"},
    {"error_text", "a.bmp missing.bmp 25", 1, "ERR: unable to open file 'missing.bmp'...\n"},
    {"no_arguments", "", 1, "ERR: insufficient parameters\n"},
    {"library_missing", "--library no-such-library a.bmp b.bmp 25", 2, ""},
    {"library_without_kolmu", "--library \"" + built_file(KOLMU_NOT_KOLMU) + "\" a.bmp b.bmp 25", 2, ""},
#if defined(KOLMU_WRONG_LEAVES_ARGUMENTS)
    // The 32-bit host checks the stack pointer over the call: a kolmu that
    // is not __stdcall is refused even though it answers "OK: .".
    {"callee_leaves_its_arguments", "--library \"" + built_file(KOLMU_WRONG_LEAVES_ARGUMENTS) + "\" a.bmp b.bmp 25", 2, ""},
    {"callee_removes_28_bytes", "--library \"" + built_file(KOLMU_WRONG_REMOVES_28) + "\" a.bmp b.bmp 25", 2, ""},
#endif
};

class Host : public testing::TestWithParam<HostCase> {};

TEST_P(Host, PrintsTheResultAndExitsWithItsCode) {
  const HostCase& c = GetParam();
  ScratchDir dir{"host"};
  write_file("a.bmp", make_bmp(9, 7, 24, 1));
  write_file("b.bmp", make_bmp(9, 7, 24, 2));
  const HostRun run = run_host(c.arguments);
  EXPECT_EQ(run.status, c.status) << c.name;
  EXPECT_EQ(run.out, c.out) << c.name;
  EXPECT_EQ(std::filesystem::exists("kolmu.bmp"), c.status == 0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, Host, testing::ValuesIn(host_cases),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
}  // namespace kolmu_impl::test
