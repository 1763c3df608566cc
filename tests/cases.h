#pragma once

// Tables of named cases for TEST_P: a case's name names its test and what
// a failure prints of it.

#include <ostream>
#include <string>

namespace kolmu_impl::test {

// For INSTANTIATE_TEST_SUITE_P: the test takes the case's name.
inline constexpr auto case_name = [](const auto& info) { return std::string(info.param.name); };

// A case that is a name and one choice.
template <typename Kind>
struct NamedCase {
  const char* name;
  Kind kind;
};

template <typename Kind>
void PrintTo(const NamedCase<Kind>& c, std::ostream* os) {
  *os << c.name;
}

}  // namespace kolmu_impl::test
