// A kolmu that answers "OK: ." but breaks the 32-bit calling convention, for
// the host's stack check to catch: built once leaving its 24 bytes of
// arguments on the stack (cdecl) and once removing 28 (a seventh argument).

#include <cstring>

#if defined(KOLMU_WRONG_LEAVES_ARGUMENTS)
extern "C" __declspec(dllexport) int __cdecl kolmu(void*, void*, char* buffer, void*, int, int) {
#else
extern "C" __declspec(dllexport) int __stdcall kolmu(void*, void*, char* buffer, void*, int, int, int) {
#endif
  std::memcpy(buffer, "OK: .", 6);
  return 3;
}
