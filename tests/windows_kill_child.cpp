// Runs one job after another in the current folder until it is killed: the
// child that tests/windows_kill_test.cpp terminates mid-job. It loads the
// library beside itself, as a host loads a plug-in.

#include <windows.h>

#include <cstring>
#include <string>

#include "kolmu.h"

int main() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 2;
  std::string library(path, length);
  library.erase(library.find_last_of("\\/") + 1);
  library += KOLMU_LIBRARY;
  const HMODULE module = LoadLibraryA(library.c_str());
  if (module == nullptr) return 2;
  const auto kolmu = reinterpret_cast<kolmu_function>(
      reinterpret_cast<void*>(GetProcAddress(module, "kolmu")));
  if (kolmu == nullptr) return 2;
  for (;;) {
    char buffer[64 + KOLMU_BUFFER_SIZE] = "a.bmp b.bmp 50";
    kolmu(nullptr, nullptr, buffer, nullptr, 0, 0);
    if (std::strcmp(buffer, "OK: .") != 0) return 1;
  }
}
