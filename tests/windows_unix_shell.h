#pragma once

// Under wine, a Unix command run for a Windows test: what only root can do
// to the test's folders (a flag on a folder, a small file system mounted on
// one), which no Windows call does.

#include <windows.h>

#include <filesystem>
#include <string>

#include "bmp_writer.h"
#include "scratch_dir.h"
#include "windows_child.h"

namespace kolmu_impl::test {

// Runs `script` under /bin/sh with every `{}` in it replaced by the Unix
// path of `path`, quoted, and waits for it to end. Wine gives no handle to
// wait on for a Unix program, so the shell leaves its exit status in a file
// beside `path` (written under another name and renamed, so that it is never
// seen half-written), and the test waits for that file, however long it
// takes on a busy machine (the test's time limit stands behind it). Returns
// what went wrong, or nothing when the script exited with 0; `failed` is
// what to say when it did not.
inline std::string run_unix_shell(const std::filesystem::path& path, const std::string& script,
                                  const std::string& failed) {
  const HMODULE kernel = GetModuleHandleA("kernel32.dll");
  using UnixName = char*(CDECL*)(const wchar_t*);
  using DosName = wchar_t*(CDECL*)(const char*);
  const auto unix_name = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_unix_file_name")));
  const auto dos_name = reinterpret_cast<DosName>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_dos_file_name")));
  if (unix_name == nullptr || dos_name == nullptr) return "not under wine, which runs Unix commands";
  const std::wstring status = path.wstring() + L".status";
  DeleteFileW(status.c_str());
  char* unix_path = unix_name(path.wstring().c_str());
  char* unix_status = unix_name(status.c_str());
  wchar_t* shell = dos_name("/bin/sh");
  std::string problem;
  if (unix_path == nullptr || unix_status == nullptr || shell == nullptr) {
    problem = "no Unix path for the folder or /bin/sh";
  } else {
    std::string command_text;
    for (std::size_t at = 0; at < script.size(); ++at) {
      if (script.compare(at, 2, "{}") == 0) {
        command_text += std::string("'") + unix_path + "'";
        ++at;
      } else {
        command_text += script[at];
      }
    }
    command_text += std::string(" 2>/dev/null; echo $? >'") + unix_status + ".part' && mv '" +
                    unix_status + ".part' '" + unix_status + "'";
    std::wstring command = L"sh -c \"" + std::filesystem::path(command_text).wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!start_child([&] {
          return CreateProcessW(shell, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                &startup, &process);
        })) {
      problem = "cannot start /bin/sh: " + std::to_string(GetLastError());
    } else {
      if (process.hProcess != nullptr) CloseHandle(process.hProcess);
      if (process.hThread != nullptr) CloseHandle(process.hThread);
      Bytes code;
      while ((code = read_file(std::filesystem::path(status))).empty()) Sleep(10);
      if (std::string(code.begin(), code.end()) != "0\n") problem = failed;
    }
  }
  DeleteFileW(status.c_str());
  HeapFree(GetProcessHeap(), 0, unix_path);
  HeapFree(GetProcessHeap(), 0, unix_status);
  HeapFree(GetProcessHeap(), 0, shell);
  return problem;
}

}  // namespace kolmu_impl::test
