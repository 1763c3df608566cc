#include "result.h"

#include <cstring>
#include <iterator>
#include <string>

#include "bitmap/bitmap.h"
#include "job.h"

namespace kolmu_impl {
namespace {

enum class Quote { none, first, second, output };

struct ResultText {
  const char* head;
  Quote quote;
  const char* tail;  // follows the quoted name
};

// The host reads these back byte for byte; change them only with README.md
// and tests/result_test.cpp.
constexpr ResultText result_texts[] = {
    /* ok                */ {"OK: .", Quote::none, ""},
    /* bad_parameters    */ {"ERR: insufficient parameters", Quote::none, ""},
    /* open_first        */ {"ERR: unable to open file '", Quote::first, "'..."},
    /* not_bitmap_first  */ {"ERR: file '", Quote::first, "' is not a Bitmap..."},
    /* open_second       */ {"ERR: unable to open file '", Quote::second, "'..."},
    /* not_bitmap_second */ {"ERR: file '", Quote::second, "' is not a Bitmap..."},
    /* mismatch          */ {"ERR: Bitmap-dimensions/bitdepth don't match or corrupt files...", Quote::none, ""},
    /* bad_depth         */ {"ERR: unsupported bitdepth", Quote::none, ""},
    /* write_failed      */ {"ERR: unable to write file '", Quote::output, "'..."},
};
static_assert(std::size(result_texts) == static_cast<std::size_t>(Outcome::count),
              "one text per outcome");

constexpr std::size_t length_of(const char* text) {
  return std::char_traits<char>::length(text);
}

// The longest text a row can give with its terminator: a job's name is at
// most name_capacity - 1 bytes.
constexpr std::size_t longest_of(const ResultText& text) {
  const std::size_t name = text.quote == Quote::none     ? 0
                           : text.quote == Quote::output ? length_of(output_name)
                                                         : name_capacity - 1;
  return length_of(text.head) + name + length_of(text.tail) + 1;
}

constexpr std::size_t longest_row() {
  std::size_t longest = 0;
  for (const ResultText& text : result_texts)
    longest = longest_of(text) > longest ? longest_of(text) : longest;
  return longest;
}
static_assert(longest_row() == longest_result,
              "longest_result is the longest text a row can give");

char* append(char* out, const char* text) noexcept {
  const std::size_t n = std::strlen(text);
  std::memcpy(out, text, n);
  return out + n;
}

}  // namespace

void write_result(char* buffer, Outcome outcome,
                  const BlendRequest& request) noexcept {
  const ResultText& text = result_texts[static_cast<std::size_t>(outcome)];
  // A name is copied in as bytes: a per-cent sign in it is just a byte.
  const char* name = "";
  switch (text.quote) {
    case Quote::none: break;
    case Quote::first: name = request.first; break;
    case Quote::second: name = request.second; break;
    case Quote::output: name = output_name; break;
  }
  char* out = append(buffer, text.head);
  out = append(out, name);
  out = append(out, text.tail);
  *out = '\0';
}

}  // namespace kolmu_impl
