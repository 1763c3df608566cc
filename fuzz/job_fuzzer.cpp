// Whole jobs on files grown from the input (fuzz/job_input.h), run
// in-process as the export runs them, with one call of the file layer made
// to fail when the input asks, and held against the rules in tests/rules.h.
// The files are named "a" and "b" in a directory of the fuzzer's own; a text
// that names other files is still checked for everything but its outcome.
//
// The file calls go through tests/fault_calls.cpp, which passes them to the
// system and records them. A fault is aimed by the kind of call and which
// of them, found in a clean run of the same job, so that its target does
// not move when the file layer makes one call more. KOLMU_FUZZ_STATS set in
// the environment prints, at exit, how many jobs ran how many windows and
// reached each outcome (tools/fuzz.sh reads it).

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "entry/result.h"
#include "entry/run.h"
#include "fuzz/job_input.h"
#include "fuzz/reference.h"
#include "tests/fault_calls.h"
#include "tests/rules.h"
#include "tests/texts.h"

using kolmu_impl::Outcome;
using kolmu_impl::fuzz::require;
using kolmu_impl::test::Bytes;
namespace faults = kolmu_impl::test::faults;

namespace {

void put(const char* name, const Bytes& bytes) {
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  require(fd >= 0, "cannot lay out", name);
  require(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "short lay-out write");
  require(::close(fd) == 0, "lay-out close");
}

std::optional<Bytes> get(const char* name) {
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Bytes bytes;
  unsigned char chunk[65536];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
  ::close(fd);
  return bytes;
}

std::vector<std::string> directory() {
  std::vector<std::string> names;
  DIR* dir = ::opendir(".");
  require(dir != nullptr, "opendir");
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

void lay_out(const Bytes& first, const Bytes& second, bool old_output) {
  for (const std::string& name : directory()) ::unlink(name.c_str());
  put("a", first);
  put("b", second);
  if (old_output) put("kolmu.bmp", second);
}

// What the job must answer, from the rules: nullopt when a name is not one
// of the files laid out here, so its content is not known.
struct Expected {
  Outcome outcome;
  Bytes output;
};

std::optional<Expected> predict(const kolmu_impl::fuzz::Job& job, const Bytes& first,
                                const Bytes& second, bool old_output) {
  if (!job.ok) return Expected{Outcome::bad_parameters, {}};
  auto known = [](const std::string& name) { return name == "a" || name == "b" || name == "kolmu.bmp"; };
  // A known name's bytes, or nullopt when there is no such file.
  auto content = [&](const std::string& name) -> std::optional<Bytes> {
    if (name == "a") return first;
    if (name == "b") return second;
    if (old_output) return second;  // kolmu.bmp
    return std::nullopt;
  };
  if (!known(job.first)) return std::nullopt;
  const std::optional<Bytes> one = content(job.first);
  if (!one) return Expected{Outcome::open_first, {}};
  if (!kolmu_impl::test::is_bitmap(*one)) return Expected{Outcome::not_bitmap_first, {}};
  if (!known(job.second)) return std::nullopt;
  const std::optional<Bytes> two = content(job.second);
  if (!two) return Expected{Outcome::open_second, {}};
  const Outcome outcome = kolmu_impl::test::outcome_of(*one, *two);
  if (outcome != Outcome::ok) return Expected{outcome, {}};
  const int depth = static_cast<int>(kolmu_impl::test::depth_of(*one));
  return Expected{Outcome::ok, kolmu_impl::test::expected_mix(*one, *two, job.percent, depth)};
}

// Runs the job text as the export does, in a buffer of exactly the text and
// its NUL or the 131 bytes a result needs, so that any read or write past
// it reaches ASan; checks the buffer's contract and returns the answer.
std::string answer(const std::string& text) {
  const std::size_t capacity = std::max(text.size() + 1, kolmu_impl::longest_result);
  const std::unique_ptr<char[]> buffer(new char[capacity]);
  std::memset(buffer.get(), '#', capacity);
  std::memcpy(buffer.get(), text.data(), text.size());
  buffer[text.size()] = '\0';
  const std::vector<char> before(buffer.get(), buffer.get() + capacity);
  kolmu_impl::answer_job(buffer.get());
  const std::size_t end = strnlen(buffer.get(), capacity);
  require(end < kolmu_impl::longest_result, "text without its NUL in 131 bytes");
  for (std::size_t i = end + 1; i < capacity; ++i)
    require(buffer[i] == before[i], "byte past the text changed", std::to_string(i));
  return std::string(buffer.get(), end);
}

// Index in `log` of call `which` (counted round the calls of that kind) of
// kind `call`, or -1 when the job made none.
int aim(const std::vector<faults::Call>& log, faults::Call call, unsigned which) {
  std::vector<int> at;
  for (std::size_t i = 0; i < log.size(); ++i)
    if (log[i] == call) at.push_back(static_cast<int>(i));
  return at.empty() ? -1 : at[which % at.size()];
}

struct Stats {
  unsigned long long jobs = 0, faulted = 0;
  unsigned long long by_writes[6] = {};  // 0..4 output writes, 5 for more
  unsigned long long by_outcome[static_cast<std::size_t>(Outcome::count)] = {};
} stats;

void print_stats() {
  if (std::getenv("KOLMU_FUZZ_STATS") == nullptr) return;
  std::fprintf(stderr, "kolmu-job-stats: jobs %llu, faulted %llu\n", stats.jobs, stats.faulted);
  for (std::size_t n = 0; n < std::size(stats.by_writes); ++n)
    std::fprintf(stderr, "kolmu-job-stats: windows written %zu%s: %llu\n", n, n + 1 == std::size(stats.by_writes) ? "+" : "",
                 stats.by_writes[n]);
  for (std::size_t o = 0; o < std::size(stats.by_outcome); ++o)
    std::fprintf(stderr, "kolmu-job-stats: outcome %s: %llu\n",
                 kolmu_impl::test::text_of(static_cast<Outcome>(o), "a", "b").c_str(), stats.by_outcome[o]);
}

std::string scratch;

void remove_scratch() {
  print_stats();
  for (const std::string& name : directory()) ::unlink(name.c_str());
  if (::chdir("/") == 0) ::rmdir(scratch.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kolmu-fuzz-XXXXXX";
  std::vector<char> path(pattern.begin(), pattern.end());
  path.push_back('\0');
  require(::mkdtemp(path.data()) != nullptr, "mkdtemp");
  scratch = path.data();
  require(::chdir(scratch.c_str()) == 0, "chdir");
  std::atexit(remove_scratch);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kolmu_impl::fuzz::JobInput in;
  if (size > 4096 || !kolmu_impl::fuzz::decode(data, size, in)) return 0;
  const Bytes first = kolmu_impl::fuzz::make_file(in, false);
  const Bytes second = kolmu_impl::fuzz::make_file(in, true);
  const std::string text = in.job_text();
  const kolmu_impl::fuzz::Job job = kolmu_impl::fuzz::reference_parse(text);
  const std::optional<Expected> want = predict(job, first, second, in.old_output);

  lay_out(first, second, in.old_output);
  faults::arm({});
  std::string got = answer(text);
  // The fault, aimed at a call the clean run made; the job runs again on
  // files laid out afresh.
  faults::Plan plan;
  faults::Fault fault = faults::Fault::error;
  if (in.fault) {
    plan.at = aim(faults::state().log, kolmu_impl::fuzz::fault_calls[in.fault_call % std::size(kolmu_impl::fuzz::fault_calls)], in.fault_which & 15u);
    fault = kolmu_impl::fuzz::fault_kinds[(in.fault_which >> 4) % std::size(kolmu_impl::fuzz::fault_kinds)];
  }
  if (plan.at >= 0) {
    plan.fault = fault;
    plan.later = in.later;
    lay_out(first, second, in.old_output);
    faults::arm(plan);
    got = answer(text);
    ++stats.faulted;
  }
  const faults::State& calls = faults::state();
  const bool faulted = plan.at >= 0;

  bool listed = false;
  Outcome outcome = Outcome::count;
  for (int o = 0; o < static_cast<int>(Outcome::count); ++o) {
    if (got == kolmu_impl::test::text_of(static_cast<Outcome>(o), job.first, job.second)) {
      listed = true;
      outcome = static_cast<Outcome>(o);
    }
  }
  require(listed, "not a text of the table", got);
  ++stats.jobs;
  ++stats.by_outcome[static_cast<std::size_t>(outcome)];
  const auto writes = static_cast<std::size_t>(std::count(calls.log.begin(), calls.log.end(), faults::Call::write));
  ++stats.by_writes[std::min(writes, std::size(stats.by_writes) - 1)];

  if (want) {
    const std::string wanted = kolmu_impl::test::text_of(want->outcome, job.first, job.second);
    // A failed call can only make a job fail where it reads or writes; a
    // job never succeeds where the rules refuse it.
    const bool may_fail = faulted && (outcome == Outcome::open_first || outcome == Outcome::open_second ||
                                      outcome == Outcome::write_failed);
    require(got == wanted || may_fail, "wrong text", got + " want " + wanted);
  }

  // The inputs are never written, and the output changes only on success;
  // a shrink fault cuts an input, which may be the old output, on purpose.
  const bool cut = faulted && fault == faults::Fault::shrink;
  if (!cut) {
    require(get("a") == first, "first file changed");
    require(get("b") == second, "second file changed");
  }
  // A close that fails once kolmu.bmp has its new file is answered with the
  // write text, the new file standing (README, what you can rely on).
  bool closed_after_commit = false;
  // The new file's own close: its descriptor is the one opened for reading
  // and writing.
  if (faulted && static_cast<std::size_t>(plan.at) < calls.log.size() &&
      calls.log[static_cast<std::size_t>(plan.at)] == faults::Call::close &&
      (calls.flags[static_cast<std::size_t>(plan.at)] & O_ACCMODE) == O_RDWR)
    for (std::size_t i = 0; i < static_cast<std::size_t>(plan.at); ++i)
      closed_after_commit = closed_after_commit ||
                            ((calls.log[i] == faults::Call::link || calls.log[i] == faults::Call::rename ||
                              calls.log[i] == faults::Call::rename2) &&
                             calls.names[i] == "kolmu.bmp" && !calls.failed[i]);
  const std::optional<Bytes> after = get("kolmu.bmp");
  if (closed_after_commit) {
    require(outcome == Outcome::write_failed, "a failed close after the commit answered", got);
    if (want) require(after == want->output, "output differs from the reference after a failed close");
  } else if (outcome == Outcome::ok) {
    require(after.has_value(), "no output after OK");
    if (want) require(*after == want->output, "output differs from the reference");
  } else if (cut) {
  } else if (in.old_output) {
    require(after == second, "old output changed by a failed job");
  } else {
    require(!after.has_value(), "output created by a failed job");
  }
  for (const std::string& name : directory())
    require(name == "a" || name == "b" || name == "kolmu.bmp", "file left behind", name);
  // Whatever failed, everything the job took is given back.
  require(calls.open_descriptors.empty(), "a descriptor left open");
  require(calls.allocated == calls.released, "a window not released");
  require(calls.foreign_closes == 0, "closed a descriptor it never opened");
  return 0;
}
