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

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  # A __stdcall function is exported as "kolmu@24"; hosts ask for "kolmu".
  target_link_options(kolmu PRIVATE "LINKER:--kill-at")
endif()
