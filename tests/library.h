#pragma once

// Loads the built library the way a host does: by path at run time, then
// the function by its name.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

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

// Calls `kolmu` as a host does and checks what every call must do: return
// 3, answer one text with its terminator within KOLMU_BUFFER_SIZE bytes,
// and leave every byte past that terminator as it was. The buffer holds
// the job, its terminator, and a known byte well past both; a breach of
// the contract is a test failure here, and the text is returned as it is.
inline std::string call_checked(kolmu_function kolmu, const std::string& job) {
  if (kolmu == nullptr) {
    ADD_FAILURE() << "no kolmu function to call (" << KOLMU_LIBRARY << ")";
    return "";
  }
  const std::size_t room = job.size() + 1 > KOLMU_BUFFER_SIZE ? job.size() + 1 : KOLMU_BUFFER_SIZE;
  std::vector<char> buffer(room + 64, '#');
  std::memcpy(buffer.data(), job.c_str(), job.size() + 1);
  const std::vector<char> before = buffer;
  const int returned = kolmu(nullptr, nullptr, buffer.data(), nullptr, 0, 0);
  EXPECT_EQ(returned, 3) << "job: " << job;
  const void* nul = std::memchr(buffer.data(), '\0', KOLMU_BUFFER_SIZE);
  if (nul == nullptr) {
    ADD_FAILURE() << "no terminator in the first " << KOLMU_BUFFER_SIZE << " bytes; job: " << job;
    return std::string(buffer.data(), KOLMU_BUFFER_SIZE);
  }
  const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nul) - buffer.data());
  for (std::size_t i = end + 1; i < buffer.size(); ++i) {
    if (buffer[i] != before[i]) {
      ADD_FAILURE() << "byte " << i << " past the answer's terminator (at " << end
                    << ") changed; job: " << job;
      break;
    }
  }
  return std::string(buffer.data(), end);
}

// The built library, loaded once for the whole test program, called and
// checked as above.
inline std::string call(const std::string& job) {
  static const kolmu_function kolmu = load_kolmu();
  return call_checked(kolmu, job);
}

}  // namespace kolmu_impl::test
