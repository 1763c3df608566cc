#include "memory.h"

#include <sys/mman.h>

#include <cstdlib>

namespace kolmu_impl::platform {
namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

}  // namespace

// Both kinds come from malloc's family, so one free releases either, and
// FreeBuffer needs no length.
unsigned char* allocate_pages(std::size_t length) noexcept {
  if (length < huge_page) return static_cast<unsigned char*>(std::malloc(length > 0 ? length : 1));
  void* bytes = nullptr;
  if (::posix_memalign(&bytes, huge_page, length) != 0) return nullptr;
#if defined(MADV_HUGEPAGE)
  // Only the 2 MiB blocks wholly inside the buffer can become huge pages;
  // the last partial one stays in small pages, so nothing beyond `length`
  // is ever touched. A refusal (huge pages off, an old kernel) is ignored.
  static_cast<void>(::madvise(bytes, length, MADV_HUGEPAGE));
#endif
  return static_cast<unsigned char*>(bytes);
}

void release_pages(unsigned char* bytes) noexcept { std::free(bytes); }

}  // namespace kolmu_impl::platform
