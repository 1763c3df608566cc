// The job text alone: the parse must agree with the plain reading in
// reference.h, and every result text built from what it read must fit the
// host's 131 bytes, end in its NUL and be the table's text.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "entry/job.h"
#include "entry/result.h"
#include "fuzz/reference.h"
#include "tests/texts.h"

using kolmu_impl::BlendRequest;
using kolmu_impl::Outcome;
using kolmu_impl::fuzz::require;
using kolmu_impl::test::text_of;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  // Exactly the text and its NUL, so that a read past the end reaches ASan.
  const std::unique_ptr<char[]> text(new char[size + 1]);
  if (size > 0) std::memcpy(text.get(), data, size);
  text[size] = '\0';

  BlendRequest request;
  std::memset(&request, 0x5A, sizeof request);
  const bool ok = kolmu_impl::parse_job(text.get(), request);
  const kolmu_impl::fuzz::Job want =
      kolmu_impl::fuzz::reference_parse(std::string(reinterpret_cast<const char*>(data), size));
  require(ok == want.ok, "parse result", std::to_string(ok));
  if (!ok) return 0;
  require(std::memchr(request.first, '\0', sizeof request.first) != nullptr, "first name unterminated");
  require(std::memchr(request.second, '\0', sizeof request.second) != nullptr, "second name unterminated");
  require(request.first == want.first, "first name", request.first);
  require(request.second == want.second, "second name", request.second);
  require(request.percent == want.percent, "percent", std::to_string(request.percent));

  for (int o = 0; o < static_cast<int>(Outcome::count); ++o) {
    const auto outcome = static_cast<Outcome>(o);
    // The host's promised minimum, exactly: a write past it reaches ASan.
    const std::unique_ptr<char[]> buffer(new char[kolmu_impl::longest_result]);
    std::memset(buffer.get(), '#', kolmu_impl::longest_result);
    kolmu_impl::write_result(buffer.get(), outcome, request);
    const std::string got(buffer.get(), strnlen(buffer.get(), kolmu_impl::longest_result));
    require(got.size() < kolmu_impl::longest_result, "text without its NUL");
    require(got == text_of(outcome, want.first, want.second), "text", got);
    for (std::size_t i = got.size() + 1; i < kolmu_impl::longest_result; ++i)
      require(buffer[i] == '#', "byte past the text changed");
  }
  return 0;
}
