/*
 * Checks the text written for each job outcome, byte for byte, and how much of the caller's buffer
 * it takes. Both tests build a request holding two file names, fill a buffer or its last byte with
 * '#', call write_result and look for marks that changed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "entry/job.h"
#include "entry/result.h"

namespace kolmu_impl {
namespace {

struct TextCase {
  Outcome outcome;
  const char* want;
};

// The whole contract with the host, as it reads the texts back.
const TextCase text_cases[] = {
    {Outcome::ok, "OK: ."},
    {Outcome::bad_parameters, "ERR: insufficient parameters"},
    {Outcome::open_first, "ERR: unable to open file 'one%s.bmp'..."},
    {Outcome::not_bitmap_first, "ERR: file 'one%s.bmp' is not a Bitmap..."},
    {Outcome::open_second, "ERR: unable to open file 'two.bmp'..."},
    {Outcome::not_bitmap_second, "ERR: file 'two.bmp' is not a Bitmap..."},
    {Outcome::mismatch, "ERR: Bitmap-dimensions/bitdepth don't match or corrupt files..."},
    {Outcome::bad_depth, "ERR: unsupported bitdepth"},
    {Outcome::write_failed, "ERR: unable to write file 'kolmu.bmp'..."},
};
// An outcome added before count without a row here stops the build.
static_assert(std::size(text_cases) == static_cast<std::size_t>(Outcome::count));

// strcpy checks no length, so each name and its terminator must fit the request's array.
BlendRequest request_for(const std::string& first, const std::string& second) {
  BlendRequest request{};
  std::strcpy(request.first, first.c_str());
  std::strcpy(request.second, second.c_str());
  return request;
}

TEST(ResultText, EachOutcomeWritesItsTextAndNothingPastIt) {
  // The %s must come back unchanged, which fails if a name is ever used as a format string.
  const BlendRequest request = request_for("one%s.bmp", "two.bmp");
  for (const TextCase& c : text_cases) {
    char buffer[200];
    std::memset(buffer, '#', sizeof buffer);
    write_result(buffer, c.outcome, request);
    const std::size_t n = std::strlen(c.want);
    EXPECT_STREQ(buffer, c.want);
    // Byte n holds the terminator: for "OK: ." n is 5, so bytes 6 to 199 must still be '#'.
    for (std::size_t i = n + 1; i < sizeof buffer; ++i)
      ASSERT_EQ(buffer[i], '#') << "byte " << i << " after \"" << c.want << '"';
  }
}

TEST(ResultText, LongestTextFillsExactlyTheStatedBuffer) {
  const std::string name(99, 'x');
  const BlendRequest request = request_for(name, name);
  // With 99-character names these texts take 11 + 99 + 20 = 130 characters, 131 with the
  // terminator; the open errors take 129.
  for (Outcome outcome : {Outcome::not_bitmap_first, Outcome::not_bitmap_second}) {
    char buffer[longest_result + 1];
    buffer[longest_result] = '#';
    write_result(buffer, outcome, request);
    EXPECT_EQ(std::strlen(buffer) + 1, longest_result);
    EXPECT_EQ(buffer[longest_result], '#');
    EXPECT_EQ(std::string(buffer), "ERR: file '" + name + "' is not a Bitmap...");
  }
}

}  // namespace
}  // namespace kolmu_impl
