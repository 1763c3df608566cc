# kolmu.dll: what the Windows build adds to the library target. Included
# from the top-level CMakeLists.txt once the kolmu target exists.

enable_language(RC)

# The DLL, its host and the test programs share one folder, so each finds
# the others by its own location, whatever the current directory. A MODULE
# (the plug-in, the test stubs) is a library artifact even where it is a
# DLL, hence both variables.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bin")
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bin")
set_target_properties(kolmu PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bin")

# The file's properties: version, product name, description.
configure_file(cmake/kolmu.rc.in "${PROJECT_BINARY_DIR}/kolmu.rc" @ONLY)
target_sources(kolmu PRIVATE "${PROJECT_BINARY_DIR}/kolmu.rc")

# No exception runtime in the DLL. Linked statically, its emergency pool
# (about 73 KiB on 64-bit, 19 KiB on 32-bit) is allocated when the DLL loads
# and never freed when it unloads: a host that loads the DLL for each use
# would lose that much every time. The library never throws; built without
# exceptions its code references none of that runtime, and the DLL's own
# allocation operators (entry/new_win32.cpp) stand in for the C++ library's,
# which would pull it back in. kolmu_dll_tables checks that the DLL does not
# import TlsAlloc, which that runtime brings with it.
target_compile_options(kolmu_core PRIVATE -fno-exceptions)
target_compile_options(kolmu PRIVATE -fno-exceptions)
target_sources(kolmu PRIVATE entry/new_win32.cpp)

# What every shipped binary (the DLL, kolmu-host.exe) gets:
# - no link time in the PE header, so that the same sources and compiler
#   give the same bytes, and a user can check a download against a build;
# - in release builds, no symbol table, which the static runtimes make most
#   of the file. The DLL tested is the DLL packaged.
function(kolmu_windows_release_binary target)
  target_link_options(${target} PRIVATE
    "LINKER:--no-insert-timestamp"
    "$<$<CONFIG:Release,MinSizeRel>:LINKER:-s>")
endfunction()
kolmu_windows_release_binary(kolmu)

# The oldest Windows the DLL runs on, in its PE header: XP SP3 (5.01) for
# the 32-bit DLL, XP x64 and Server 2003 (5.02) for the 64-bit one. Nothing
# newer is imported statically; kolmu_dll_tables checks the import list.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(KOLMU_WINDOWS_MINOR 01)
else()
  set(KOLMU_WINDOWS_MINOR 02)
endif()
target_link_options(kolmu PRIVATE
  "LINKER:--major-subsystem-version,5" "LINKER:--minor-subsystem-version,${KOLMU_WINDOWS_MINOR}"
  "LINKER:--major-os-version,5" "LINKER:--minor-os-version,${KOLMU_WINDOWS_MINOR}")

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  # A __stdcall function is exported as "kolmu@24"; hosts ask for "kolmu".
  target_link_options(kolmu PRIVATE "LINKER:--kill-at")
endif()
