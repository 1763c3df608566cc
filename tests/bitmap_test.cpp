#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "bitmap/bitmap.h"
#include "bmp_writer.h"

namespace kolmu_impl {
namespace {

using test::Bytes;
using test::make_bmp;
using test::with_byte;
using test::with_u32;

// The headers of a file of these bytes, as read_start leaves them.
struct Held {
  OpenBitmap bitmap;
  explicit Held(const Bytes& bytes) {
    // An empty vector's data() may be null, which memcpy may not be given
    // even for no bytes.
    if (!bytes.empty())
      std::memcpy(bitmap.header, bytes.data(), std::min(bytes.size(), sizeof bitmap.header));
    // The whole size, not the count copied above: a shorter or longer file with the same header
    // bytes differs only here.
    bitmap.length = static_cast<std::int32_t>(bytes.size());
  }
};

// Must stay above the tables, which copy it during start-up in order of definition.
const Bytes base = make_bmp(5, 3, 24, 1);

struct SignatureCase {
  const char* name;
  Bytes bytes;
  bool want;
};


// The depth field fills bytes 28 and 29, so 29 bytes cut it in half and 30 just hold it.
const SignatureCase signature_cases[] = {
    {"bitmap", base, true},
    {"empty", {}, false},
    {"bm_only", {'B', 'M'}, false},
    {"29_bytes", test::prefix(base, min_length - 1), false},
    {"30_bytes", test::prefix(base, min_length), true},
    {"lower_case", with_byte(base, 1, 'm'), false},
    {"swapped", with_byte(with_byte(base, 0, 'M'), 1, 'B'), false},
};

TEST(HasSignature, NeedsBmAndTheFieldsItReads) {
  for (const SignatureCase& c : signature_cases)
    EXPECT_EQ(has_signature(Held(c.bytes).bitmap), c.want) << c.name;
}

struct PairCase {
  const char* name;
  Bytes second;
  bool want;
};


// The top_down and depth rows keep base's length, so only the header field can make them fail.
const PairCase pair_cases[] = {
    {"same_header_other_pixels", make_bmp(5, 3, 24, 2), true},
    {"other_compression", with_u32(make_bmp(5, 3, 24, 2), 30, 3), true},
    {"other_resolution", with_u32(base, 38, 1), true},
    {"width", make_bmp(6, 3, 24, 1), false},
    {"height", make_bmp(5, 4, 24, 1), false},
    {"top_down", with_u32(base, offset::height, static_cast<std::uint32_t>(-3)), false},
    {"depth", with_byte(base, offset::bits_per_pixel, 32), false},
    {"depth_high_byte", with_byte(base, offset::bits_per_pixel + 1, 1), false},
    {"shorter", test::prefix(base, base.size() - 1), false},
    {"longer", [] { Bytes b = base; b.push_back(0); return b; }(), false},
};

TEST(CheckPair, ComparesWidthHeightDepthAndLength) {
  const Held first(base);
  for (const PairCase& c : pair_cases)
    EXPECT_EQ(check_pair(first.bitmap, Held(c.second).bitmap), c.want) << c.name;
}

TEST(BitsPerPixel, ReadsTheLittleEndianField) {
  // Low byte 0x10 plus 0x01 times 256 gives 272; swapped bytes would give 0x1001.
  EXPECT_EQ(bits_per_pixel(Held(with_byte(with_byte(base, offset::bits_per_pixel, 0x10), offset::bits_per_pixel + 1, 0x01)).bitmap), 0x0110);
}

}  // namespace
}  // namespace kolmu_impl
