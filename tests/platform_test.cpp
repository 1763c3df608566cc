#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "platform/file.h"

namespace kolmu_impl::platform {
namespace {

constexpr std::size_t mib = std::size_t{1} << 20;

struct AllocationCase {
  const char* name;
  std::size_t length;
  bool on_huge_page_boundary;
};

const AllocationCase allocation_cases[] = {
    {"empty", 0, false},
    {"one_byte", 1, false},
    {"just_small", 2 * mib - 1, false},
    {"one_huge_page", 2 * mib, true},
    {"large_picture_file", 48 * mib + 54, true},
};

// Large buffers start on a 2 MiB boundary so that the kernel can back them
// with huge pages; every buffer is usable to its last byte.
TEST(AllocateBuffer, GivesUsableBuffersAndAlignsLargeOnes) {
  for (const AllocationCase& c : allocation_cases) {
    Buffer buffer = allocate_buffer(c.length);
    ASSERT_NE(buffer, nullptr) << c.name;
    const std::size_t last = c.length > 0 ? c.length - 1 : 0;
    buffer[last] = 2;
    buffer[0] = 1;
    EXPECT_EQ(buffer[last], last > 0 ? 2 : 1) << c.name;
    if (c.on_huge_page_boundary) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.get()) % (2 * mib), 0u) << c.name;
    }
  }
}

}  // namespace
}  // namespace kolmu_impl::platform
