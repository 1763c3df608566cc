#include "job.h"

#include <cstddef>

namespace kolmu_impl {
namespace {

// Exactly the C locale's white space, whatever locale the host has set: a
// byte with the top bit set is always a name byte.
bool is_space(unsigned char c) noexcept {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

const char* skip_space(const char* p) noexcept {
  while (is_space(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// Copies the next run of non-space bytes into `name`. A name that does not
// fit is refused rather than cut, so a job never opens a file other than
// the one it named.
bool take_name(const char*& p, char (&name)[name_capacity]) noexcept {
  p = skip_space(p);
  std::size_t n = 0;
  while (*p != '\0' && !is_space(static_cast<unsigned char>(*p))) {
    if (n + 1 == sizeof name) return false;
    name[n++] = *p++;
  }
  name[n] = '\0';
  return n > 0;
}

// A decimal integer with an optional sign, saturating instead of
// overflowing: any magnitude past 100 clamps to the same end anyway.
bool take_percent(const char* p, std::int32_t& percent) noexcept {
  p = skip_space(p);
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (*p < '0' || *p > '9') return false;
  std::int32_t magnitude = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (magnitude <= 100) magnitude = magnitude * 10 + (*p - '0');
  }
  if (negative) magnitude = 0;
  percent = magnitude > 100 ? 100 : magnitude;
  return true;
}

}  // namespace

bool parse_job(const char* text, BlendRequest& request) noexcept {
  return take_name(text, request.first) && take_name(text, request.second) &&
         take_percent(text, request.percent);
}

}  // namespace kolmu_impl
