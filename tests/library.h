#pragma once

// Loads the built library the way a host does: by path at run time, then
// the function by its name.

#include <gtest/gtest.h>

#include "kolmu.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace kolmu_impl::test {

inline kolmu_function load_kolmu() {
#if defined(_WIN32)
  HMODULE module = LoadLibraryA(KOLMU_LIBRARY);
  if (module == nullptr) return nullptr;
  return reinterpret_cast<kolmu_function>(reinterpret_cast<void*>(GetProcAddress(module, "kolmu")));
#else
  void* handle = dlopen(KOLMU_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  return reinterpret_cast<kolmu_function>(dlsym(handle, "kolmu"));
#endif
}

}  // namespace kolmu_impl::test
