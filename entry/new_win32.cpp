// kolmu.dll's allocation operators, in place of the C++ library's.
//
// The C++ library's nothrow forms call the throwing ones in a try block, so
// linking them links the whole exception runtime, whose static state a
// FreeLibrary never releases (cmake/windows.cmake). Defined here, they are
// the DLL's own: the host and every other module keep theirs. The library
// sets no new-handler, so a failed allocation simply answers null.

#include <cstdlib>
#include <new>

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size > 0 ? size : 1);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size > 0 ? size : 1);
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
