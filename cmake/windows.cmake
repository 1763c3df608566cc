# kolmu.dll: what the Windows build adds to the library target. Included
# from the top-level CMakeLists.txt once the kolmu target exists.

enable_language(RC)

# The DLL, its host and the test programs share one folder, so each finds
# the others by its own location, whatever the current directory.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bin")
set_target_properties(kolmu PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bin")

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

# Release builds ship without the symbol table, which the static runtimes
# make most of the file; the DLL tested is the DLL packaged.
target_link_options(kolmu PRIVATE "$<$<CONFIG:Release,MinSizeRel>:LINKER:-s>")

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  # A __stdcall function is exported as "kolmu@24"; hosts ask for "kolmu".
  target_link_options(kolmu PRIVATE "LINKER:--kill-at")
endif()

# package-dll: a zip for users who just want the file, with the header,
# README and licence beside it (no installer, nothing to register).
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(KOLMU_WINDOWS_ARCH x86)
else()
  set(KOLMU_WINDOWS_ARCH x64)
endif()
set(KOLMU_PACKAGE_NAME "kolmu-${PROJECT_VERSION}-windows-${KOLMU_WINDOWS_ARCH}")
set(KOLMU_PACKAGE_DIR "${PROJECT_BINARY_DIR}/package/${KOLMU_PACKAGE_NAME}")
add_custom_target(package-dll
  COMMAND "${CMAKE_COMMAND}" -E rm -rf "${KOLMU_PACKAGE_DIR}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${KOLMU_PACKAGE_DIR}"
  COMMAND "${CMAKE_COMMAND}" -E copy "$<TARGET_FILE:kolmu>"
          "${PROJECT_SOURCE_DIR}/entry/kolmu.h" "${PROJECT_SOURCE_DIR}/README.md"
          "${PROJECT_SOURCE_DIR}/LICENSE" "${KOLMU_PACKAGE_DIR}"
  COMMAND "${CMAKE_COMMAND}" -E chdir "${KOLMU_PACKAGE_DIR}"
          "${CMAKE_COMMAND}" -E tar cf "../${KOLMU_PACKAGE_NAME}.zip" --format=zip
          kolmu.dll kolmu.h README.md LICENSE
  COMMAND "${CMAKE_COMMAND}" -E echo "package-dll: wrote ${PROJECT_BINARY_DIR}/package/${KOLMU_PACKAGE_NAME}.zip"
  DEPENDS kolmu
  VERBATIM)
