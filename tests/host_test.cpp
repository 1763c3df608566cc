// Drives kolmu-host against the built library: proves the export name, the
// calling convention and the host's exit codes.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "bmp_writer.h"

#if defined(_WIN32)
#define popen _popen
#define pclose _pclose
#else
#include <sys/wait.h>
#endif

namespace kolmu_impl::test {
namespace {

struct HostRun {
  int status;
  std::string out;
};

HostRun run_host(const std::string& arguments) {
  const std::string command = std::string("\"") + KOLMU_HOST + "\" " + arguments;
  HostRun run{-1, ""};
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char chunk[256];
  while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) run.out += chunk;
  const int status = pclose(pipe);
#if defined(_WIN32)
  run.status = status;
#else
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
  return run;
}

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
    {"explicit_library", std::string("--library \"") + KOLMU_LIBRARY + "\" a.bmp b.bmp 75", 0, "OK: .\n"},
    {"error_text", "a.bmp missing.bmp 25", 1, "ERR: unable to open file 'missing.bmp'...\n"},
    {"no_arguments", "", 1, "ERR: insufficient parameters\n"},
    {"library_missing", "--library no-such-library a.bmp b.bmp 25", 2, ""},
    {"library_without_kolmu", std::string("--library \"") + KOLMU_NOT_KOLMU + "\" a.bmp b.bmp 25", 2, ""},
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
