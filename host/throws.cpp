// What the C++ library's containers call when they would throw, for the
// Linux kolmu-host, which links the C++ runtime in and is built without
// exceptions: defined here, they keep the library's exception classes, and
// with them the unwinder and std::random_device, out of the program. Those
// ask glibc for _dl_find_object (2.35) and arc4random (2.36), and
// ld-linux.so besides; without them the program needs libc alone, from
// glibc 2.34 (README.md, "For host developers"). A string or vector that
// cannot grow is this program's end either way; it says so first.

#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

[[noreturn]] void give_up(const char* what) {
  std::fprintf(stderr, "kolmu-host: %s\n", what);
  std::abort();
}

}  // namespace

namespace std {

void __throw_bad_alloc() { give_up("out of memory"); }
void __throw_bad_array_new_length() { give_up("out of memory"); }
void __throw_length_error(const char* what) { give_up(what); }
void __throw_logic_error(const char* what) { give_up(what); }
void __throw_out_of_range(const char* what) { give_up(what); }
// A bounds check of _GLIBCXX_ASSERTIONS that failed: a fault of this
// program's, said as the C++ library would before it aborts.
void __glibcxx_assert_fail(const char* file, int line, const char* function, const char* condition) noexcept {
  std::fprintf(stderr, "%s:%d: %s: Assertion '%s' failed.\n", file, line, function, condition);
  std::abort();
}
// The text is a format for the arguments; its words alone say enough.
void __throw_out_of_range_fmt(const char* what, ...) { give_up(what); }

}  // namespace std

// The C++ library's own would throw std::bad_alloc, and so bring the
// exception runtime back.
void* operator new(std::size_t size) {
  void* block = std::malloc(size > 0 ? size : 1);
  if (block == nullptr) give_up("out of memory");
  return block;
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
