# Shared part of the mingw-w64 toolchain files: set KOLMU_MINGW_TRIPLE and
# CMAKE_SYSTEM_PROCESSOR, then include this.
set(CMAKE_SYSTEM_NAME Windows)

# The posix flavour of the compilers: its C++ library has std::thread, which
# the concurrency tests use. The library itself starts no threads.
set(CMAKE_C_COMPILER "${KOLMU_MINGW_TRIPLE}-gcc-posix")
set(CMAKE_CXX_COMPILER "${KOLMU_MINGW_TRIPLE}-g++-posix")
set(CMAKE_RC_COMPILER "${KOLMU_MINGW_TRIPLE}-windres")

set(CMAKE_FIND_ROOT_PATH "/usr/${KOLMU_MINGW_TRIPLE}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler's C++, GCC and thread runtimes go into each binary, so that
# kolmu.dll is one file a user copies and needs only DLLs Windows ships.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
