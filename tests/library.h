#pragma once

// Loads the built library the way a host does: by path at run time, then
// the function by its name.

#include <gtest/gtest.h>

#include <string>

#include "kolmu.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace kolmu_impl::test {

// A file the build made. On Windows the build puts it beside the test
// program and names it alone: a path of the build machine means nothing
// inside wine, and the tests change the current directory.
inline std::string built_file(const char* name) {
#if defined(_WIN32)
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string folder(path, n < MAX_PATH ? n : 0);
  folder.erase(folder.find_last_of("\\/") + 1);
  return folder + name;
#else
  return name;
#endif
}

inline kolmu_function load_kolmu() {
  const std::string path = built_file(KOLMU_LIBRARY);
#if defined(_WIN32)
  HMODULE module = LoadLibraryA(path.c_str());
  if (module == nullptr) return nullptr;
  return reinterpret_cast<kolmu_function>(reinterpret_cast<void*>(GetProcAddress(module, "kolmu")));
#else
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  return reinterpret_cast<kolmu_function>(dlsym(handle, "kolmu"));
#endif
}

}  // namespace kolmu_impl::test
