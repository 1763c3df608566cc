#pragma once

// A second reading of the job text, written the plain way (strings and a
// set of white-space bytes) so that the fuzzers can hold the library's
// parse against it, and the checks a fuzzer aborts on.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kolmu_impl::fuzz {

// A broken invariant is a crash, so that the fuzzer keeps the input.
[[noreturn]] inline void fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "invariant broken: %s %s\n", what, detail.c_str());
  std::abort();
}

inline void require(bool holds, const char* what, const std::string& detail = "") {
  if (!holds) fail(what, detail);
}

struct Job {
  bool ok = false;
  std::string first, second;
  int percent = 0;
};

inline Job reference_parse(const std::string& whole) {
  const std::string text = whole.substr(0, whole.find('\0'));
  const std::string space = " \t\n\v\f\r";
  Job job;
  std::size_t at = 0;
  std::string* names[] = {&job.first, &job.second};
  for (std::string* name : names) {
    const std::size_t begin = text.find_first_not_of(space, at);
    if (begin == std::string::npos) return job;
    const std::size_t end = std::min(text.find_first_of(space, begin), text.size());
    *name = text.substr(begin, end - begin);
    if (name->size() > 99) return job;
    at = end;
  }
  std::size_t p = text.find_first_not_of(space, at);
  if (p == std::string::npos) return job;
  bool negative = false;
  if (text[p] == '+' || text[p] == '-') negative = text[p++] == '-';
  if (p >= text.size() || text[p] < '0' || text[p] > '9') return job;
  long long value = 0;
  for (; p < text.size() && text[p] >= '0' && text[p] <= '9'; ++p)
    value = std::min(value * 10 + (text[p] - '0'), 1000LL);
  job.ok = true;
  job.percent = negative ? 0 : static_cast<int>(std::min(value, 100LL));
  return job;
}

}  // namespace kolmu_impl::fuzz
