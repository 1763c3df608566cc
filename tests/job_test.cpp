/*
 * Checks how parse_job splits a job text into two names and a percentage, and which texts it
 * refuses. A table of cases feeds one parameterized test, which compares the fields only where the
 * parse should succeed. A separate test repeats one parse under several process-wide locales and
 * then sets the "C" locale.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "entry/job.h"

namespace kolmu_impl {
namespace {

// The defaults let a refused case stop after `ok`; its fields are never compared.
struct ParseCase {
  const char* name;
  std::string text;
  bool ok;
  std::string first = "";
  std::string second = "";
  int percent = 0;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ParseCase.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// The two sides of the length limit: 99 bytes pass, 100 are refused. Both strings must stay above
// the table, which copies them during the same in-order initialization.
const std::string name99(99, 'n');
const std::string name100(100, 'n');

// A number is read up to its first byte that is not a digit, then held to 0..100: "33.9" gives 33,
// "0x50" gives 0, "250" gives 100 and "-7" gives 0. Values too big for an int must clamp as well,
// not wrap: 2147483648 gives 100.
const ParseCase parse_cases[] = {
    {"typical", "day.bmp night.bmp 25", true, "day.bmp", "night.bmp", 25},
    {"empty", "", false},
    {"white_space_only", " \t\n\v\f\r ", false},
    {"one_name", "a.bmp", false},
    {"no_number", "a.bmp b.bmp", false},
    {"no_number_trailing_space", "a.bmp b.bmp   ", false},
    {"letter_number", "a.bmp b.bmp x40", false},
    {"sign_alone", "a.bmp b.bmp -", false},
    {"sign_then_blank", "a.bmp b.bmp - 5", false},
    {"two_signs", "a.bmp b.bmp +-5", false},
    {"hex_prefix_reads_zero", "a.bmp b.bmp 0x50", true, "a.bmp", "b.bmp", 0},
    {"trailing_letters", "a.bmp b.bmp 40abc", true, "a.bmp", "b.bmp", 40},
    {"trailing_words", "a.bmp b.bmp 40 and more words", true, "a.bmp", "b.bmp", 40},
    {"fraction_truncated", "a.bmp b.bmp 33.9", true, "a.bmp", "b.bmp", 33},
    {"plus_sign", "a.bmp b.bmp +25", true, "a.bmp", "b.bmp", 25},
    {"leading_zero_decimal", "a.bmp b.bmp 010", true, "a.bmp", "b.bmp", 10},
    {"above_100", "a.bmp b.bmp 250", true, "a.bmp", "b.bmp", 100},
    {"below_0", "a.bmp b.bmp -7", true, "a.bmp", "b.bmp", 0},
    {"bounds_stand_0", "a.bmp b.bmp 0", true, "a.bmp", "b.bmp", 0},
    {"bounds_stand_100", "a.bmp b.bmp 100", true, "a.bmp", "b.bmp", 100},
    {"minus_zero", "a.bmp b.bmp -0", true, "a.bmp", "b.bmp", 0},
    {"huge_positive", "a.bmp b.bmp 99999999999999999999999", true, "a.bmp", "b.bmp", 100},
    {"huge_negative", "a.bmp b.bmp -99999999999999999999999", true, "a.bmp", "b.bmp", 0},
    {"int_max_plus_one", "a.bmp b.bmp 2147483648", true, "a.bmp", "b.bmp", 100},
    {"every_space_byte", "\t\n\va.bmp\f\r b.bmp\t\n\v\f\r 7", true, "a.bmp", "b.bmp", 7},
    {"quotes_are_name_bytes", "'a.bmp' \"b.bmp\" 5", true, "'a.bmp'", "\"b.bmp\"", 5},
    {"per_cent_in_name", "%s%n.bmp %d.bmp 5", true, "%s%n.bmp", "%d.bmp", 5},
    {"high_bytes_are_name_bytes", "\xA0" "a\x85.bmp \xFF\xE9 5", true, "\xA0" "a\x85.bmp", "\xFF\xE9", 5},
    {"name_of_99", name99 + " b 1", true, name99, "b", 1},
    {"first_name_of_100", name100 + " b 1", false},
    {"second_name_of_100", "a " + name100 + " 1", false},
    {"nul_ends_text", std::string("a.bmp b.bmp\0 25", 15), false},
};

class Parse : public testing::TestWithParam<ParseCase> {};

TEST_P(Parse, ReadsTheThreeFields) {
  const ParseCase& c = GetParam();
  BlendRequest request{};
  // c_str() passes no length, so in nul_ends_text the parser sees just "a.bmp b.bmp" and finds no
  // number.
  const bool ok = parse_job(c.text.c_str(), request);
  ASSERT_EQ(ok, c.ok) << c.name;
  if (!ok) return;
  EXPECT_EQ(request.first, c.first) << c.name;
  EXPECT_EQ(request.second, c.second) << c.name;
  EXPECT_EQ(request.percent, c.percent) << c.name;
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Parse, testing::ValuesIn(parse_cases),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// The host may have set a locale in which more bytes count as white space;
// the job text is read the same way regardless. (".1252" is the Windows
// Western code page, where 0xA0 counts as white space.)
TEST(ParseLocale, HostLocaleChangesNothing) {
  const char* locales[] = {"C.UTF-8", "en_US.ISO-8859-1", "de_DE.ISO-8859-1", ".1252", ""};
  for (const char* locale : locales) {
    // A null result means the system lacks this locale; the current one is then unchanged, so
    // there is nothing new to test.
    if (std::setlocale(LC_ALL, locale) == nullptr) continue;
    BlendRequest request{};
    // The literal is split because a hex escape would otherwise take the "b" as another digit.
    ASSERT_TRUE(parse_job("a\xA0" "b \x85x 5", request)) << locale;
    EXPECT_STREQ(request.first, "a\xA0" "b") << locale;
    EXPECT_STREQ(request.second, "\x85x") << locale;
  }
  std::setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace kolmu_impl
