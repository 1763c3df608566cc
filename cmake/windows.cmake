# kolmu.dll: what the Windows build adds. Included from the top-level
# CMakeLists.txt before any target is made, since the output folders below
# apply only to targets made after them (it stops if one exists already);
# the plug-in's own parts are kolmu_windows_plugin, called once it exists.

if(TARGET kolmu_core)
  message(FATAL_ERROR "cmake/windows.cmake must be included before any target is made")
endif()

enable_language(RC)

# The DLL, its host and the test programs share one folder, so each finds
# the others by its own location, whatever the current directory. A MODULE
# (the plug-in, the test stubs) is a library artifact even where it is a
# DLL, hence both variables.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bin")
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bin")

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

# What the plug-in `target` gets on Windows beside what every plug-in gets.
function(kolmu_windows_plugin target)
  # The file's properties: version, product name, description.
  configure_file("${PROJECT_SOURCE_DIR}/cmake/kolmu.rc.in" "${PROJECT_BINARY_DIR}/kolmu.rc" @ONLY)
  target_sources(${target} PRIVATE "${PROJECT_BINARY_DIR}/kolmu.rc")

  # Built without the C++ runtime (KOLMU_NO_CXX_RUNTIME in the top-level
  # CMakeLists.txt); kolmu_dll_tables checks that the DLL does not import
  # TlsAlloc, which the exception runtime brings with it.
  kolmu_windows_release_binary(${target})

  # The oldest Windows the DLL runs on, in its PE header: XP SP3 (5.01) for
  # the 32-bit DLL, XP x64 and Server 2003 (5.02) for the 64-bit one. Nothing
  # newer is imported statically; kolmu_dll_tables checks the import list.
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(minor 01)
  else()
    set(minor 02)
  endif()
  target_link_options(${target} PRIVATE
    "LINKER:--major-subsystem-version,5" "LINKER:--minor-subsystem-version,${minor}"
    "LINKER:--major-os-version,5" "LINKER:--minor-os-version,${minor}")
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    # A __stdcall function is exported as "kolmu@24"; hosts ask for "kolmu".
    target_link_options(${target} PRIVATE "LINKER:--kill-at")
  endif()
endfunction()
