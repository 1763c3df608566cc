# Reads the export and import tables of kolmu.dll with objdump:
#   cmake -DOBJDUMP=... -DDLL=kolmu.dll -P check_dll.cmake
# The DLL must export exactly one name, "kolmu" (a 32-bit __stdcall function
# would otherwise appear as "kolmu@24"), and import only DLLs that every
# Windows has: the compiler's runtimes are linked in, so one file is enough.
# Nor may it import TlsAlloc: a TLS index outlives the FreeLibrary.
# Every function it imports must be one that Windows XP SP3's (and XP x64's)
# kernel32.dll and msvcrt.dll export: the PE header says 5.01 / 5.02, and
# wine cannot run XP, so this list is the test that the DLL loads there.
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND "${OBJDUMP}" -p "${DLL}"
  OUTPUT_VARIABLE tables RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed: ${status}")
endif()

string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n([^\n]+\n)*" names "${tables}")
string(REGEX MATCHALL "\t\\[ *[0-9]+\\] [^\n]+" exports "${names}")
list(TRANSFORM exports REPLACE "^\t\\[ *[0-9]+\\] " "")
if(NOT exports STREQUAL "kolmu")
  message(FATAL_ERROR "exports: have '${exports}', want 'kolmu'")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${tables}")
list(TRANSFORM imports REPLACE "^DLL Name: " "")
if(NOT imports)
  message(FATAL_ERROR "no import table found in ${DLL}")
endif()
foreach(import IN LISTS imports)
  string(TOLOWER "${import}" lower)
  if(NOT lower MATCHES "^(kernel32|msvcrt|ucrtbase|api-ms-win-crt-[a-z0-9-]+)\\.dll$")
    message(FATAL_ERROR "imports ${import}, which Windows does not ship; all imports: ${imports}")
  endif()
endforeach()
# A DLL that never takes a TLS index cannot leave one behind when it is
# unloaded. The C++ exception runtime and the thread library both use them.
if(tables MATCHES "[ \t]TlsAlloc\n")
  message(FATAL_ERROR "imports TlsAlloc: a runtime that keeps per-thread state is linked in")
endif()

# Nothing may load a DLL inside a job: a host with little address space
# left may not have room for it (rand_s's LoadLibraryW of advapi32 did
# that). LoadLibraryA stays: the 32-bit runtime's start-up takes it only to
# pin libgcc's DLL when that is loaded already, as the DLL itself loads.
foreach(loader LoadLibraryW LoadLibraryExA LoadLibraryExW)
  if(tables MATCHES "[ \t]${loader}\n")
    message(FATAL_ERROR "imports ${loader}: something loads a DLL on first use")
  endif()
endforeach()

# What XP has, of what a DLL like this one could import: file and path
# calls, the CRT's start-up, locks and unwinding, and msvcrt's C functions.
# Not here, because XP lacks them: GetTickCount64, SetFileInformationByHandle,
# GetFileInformationByHandleEx, the SRW locks, condition variables and
# InitOnce, FlsAlloc (32-bit), InterlockedCompareExchange64 (32-bit kernel32),
# CreateSymbolicLinkW, GetFinalPathNameByHandleW, msvcrt's
# _set_invalid_parameter_handler and _get_invalid_parameter_handler.
set(xp_kernel32
  AreFileApisANSI CloseHandle CompareStringA CompareStringW CreateEventA CreateEventW CreateFileA
  CreateFileW CreateSemaphoreA CreateSemaphoreW CreateThread DeleteCriticalSection DeleteFileA
  DeleteFileW DuplicateHandle EnterCriticalSection ExitProcess ExitThread FlushFileBuffers
  FreeLibrary GetACP GetCPInfo GetCommandLineA GetCommandLineW GetConsoleMode GetCurrentDirectoryA
  GetCurrentDirectoryW GetCurrentProcess GetCurrentProcessId GetCurrentThread GetCurrentThreadId
  GetEnvironmentVariableA GetEnvironmentVariableW GetFileAttributesA GetFileAttributesExA
  GetFileAttributesExW GetFileAttributesW GetFileInformationByHandle GetFileSize GetFileSizeEx
  GetFileType GetFullPathNameA GetFullPathNameW GetLastError GetLocaleInfoA GetLocaleInfoW
  GetModuleFileNameA GetModuleFileNameW GetModuleHandleA GetModuleHandleW GetOEMCP GetProcAddress
  GetProcessHeap GetStartupInfoA GetStartupInfoW GetStdHandle GetSystemInfo
  GetSystemTimeAsFileTime GetTickCount GetVersionExA GetVersionExW HeapAlloc HeapFree HeapReAlloc
  HeapSize InitializeCriticalSection InitializeCriticalSectionAndSpinCount InterlockedCompareExchange
  InterlockedDecrement InterlockedExchange InterlockedExchangeAdd InterlockedIncrement
  IsDBCSLeadByte IsDBCSLeadByteEx IsDebuggerPresent LeaveCriticalSection LoadLibraryA LocalAlloc
  LocalFree MoveFileExA MoveFileExW MultiByteToWideChar OutputDebugStringA OutputDebugStringW
  QueryPerformanceCounter QueryPerformanceFrequency RaiseException ReadFile ReleaseSemaphore
  ResetEvent ResumeThread RtlAddFunctionTable RtlCaptureContext RtlLookupFunctionEntry
  RtlUnwind RtlUnwindEx RtlVirtualUnwind SetEndOfFile SetEvent SetFilePointer SetFilePointerEx
  SetLastError SetUnhandledExceptionFilter Sleep SwitchToThread TerminateProcess TlsFree
  TlsGetValue TlsSetValue TryEnterCriticalSection UnhandledExceptionFilter VirtualAlloc
  VirtualFree VirtualProtect VirtualQuery WaitForMultipleObjects WaitForSingleObject
  WideCharToMultiByte WriteConsoleW WriteFile lstrlenA lstrlenW)
set(xp_msvcrt
  __C_specific_handler __dllonexit __getmainargs __iob_func __lconv_init __mb_cur_max
  __p__acmdln __p__commode __p__environ __p__fmode __set_app_type __setusermatherr
  ___lc_codepage_func ___mb_cur_max_func _amsg_exit _assert _beginthreadex _cexit _commode
  _endthreadex _errno _exit _fmode _fpreset _initterm _iob _lock _msize _onexit _snprintf
  _snwprintf _strdup _unlock _vsnprintf _vsnwprintf _wcsdup abort atoi calloc exit fflush
  fprintf fputc fputs free fwrite localeconv malloc memchr memcmp memcpy memmove memset printf
  puts qsort realloc setlocale signal sprintf strchr strcmp strerror strlen strncmp strncpy
  strrchr strtol strtoul vfprintf wcscmp wcscpy wcslen wcsncmp wcsncpy)

# The functions, DLL by DLL: objdump lists each DLL's under its name.
string(REGEX MATCHALL "DLL Name: [^\n]+\n[^\n]*Hint/Ord[^\n]*\n([^\n]+\n)*"
  blocks "${tables}")
set(listed "")
foreach(block IN LISTS blocks)
  string(REGEX MATCH "DLL Name: ([^\n]+)" ignored "${block}")
  string(TOLOWER "${CMAKE_MATCH_1}" dll)
  string(REGEX MATCHALL "\n\t[0-9a-f]+[ \t]+[0-9]+[ \t]+[A-Za-z_][A-Za-z0-9_@]*" rows "${block}")
  set(functions "")
  foreach(row IN LISTS rows)
    string(REGEX REPLACE ".* ([A-Za-z_][A-Za-z0-9_@]*)$" "\\1" function "${row}")
    list(APPEND functions "${function}")
    if(dll STREQUAL "kernel32.dll")
      set(known ${xp_kernel32})
    elseif(dll STREQUAL "msvcrt.dll")
      set(known ${xp_msvcrt})
    else()
      message(FATAL_ERROR "imports ${dll}, which XP does not have")
    endif()
    if(NOT function IN_LIST known)
      message(FATAL_ERROR "imports ${dll} ${function}, which XP's ${dll} does not export")
    endif()
  endforeach()
  list(SORT functions)
  string(REPLACE ";" " " functions "${functions}")
  string(APPEND listed "  ${dll}: ${functions}\n")
endforeach()
if(listed STREQUAL "")
  message(FATAL_ERROR "no imported functions found in ${DLL}")
endif()
message(STATUS "exports: ${exports}; imports:\n${listed}")
