// The plug-in's allocation operators, in place of the C++ library's.
//
// The C++ library's nothrow forms call the throwing ones in a try block, so
// linking them links the whole exception runtime: on Windows its static
// state, which a FreeLibrary never releases (cmake/windows.cmake); on Linux
// libstdc++ itself, which a C host would then load with the plug-in. Defined
// here, they are the plug-in's own and stay inside it (the version script,
// cmake/kolmu.map): the host and every other module keep theirs. The library
// sets no new-handler, so a failed allocation simply answers null.

#include <cstdlib>
#include <new>

#if !defined(_WIN32)
// The tag `new (std::nothrow)` passes by reference. The Windows builds take
// it from the static C++ library, alone; here it would be the one thing
// libkolmu.so needed from libstdc++.so.
namespace std {
const nothrow_t nothrow{};
}  // namespace std
#endif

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
