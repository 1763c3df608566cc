# Reads the export and import tables of kolmu.dll with objdump:
#   cmake -DOBJDUMP=... -DDLL=kolmu.dll -P check_dll.cmake
# The DLL must export exactly one name, "kolmu" (a 32-bit __stdcall function
# would otherwise appear as "kolmu@24"), and import only DLLs that every
# Windows has: the compiler's runtimes are linked in, so one file is enough.
# Nor may it import TlsAlloc: a TLS index outlives the FreeLibrary.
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
message(STATUS "exports: ${exports}; imports: ${imports}")
