# Shared part of the mingw-w64 toolchain files: set KOLMU_MINGW_TRIPLE and
# CMAKE_SYSTEM_PROCESSOR, then include this.
set(CMAKE_SYSTEM_NAME Windows)

# The win32 flavour of the compilers: their C++ and GCC runtimes call the
# system's threads directly. The posix flavour's go through winpthreads,
# linked statically into whatever throws or locks (the host, the tests, a
# DLL holding the exception runtime), with a licence notice to ship and, in
# a 32-bit DLL, a TLS index that FreeLibrary never gives back. This
# flavour's C++ library has no std::thread; tests use tests/threads.h.
set(CMAKE_C_COMPILER "${KOLMU_MINGW_TRIPLE}-gcc-win32")
set(CMAKE_CXX_COMPILER "${KOLMU_MINGW_TRIPLE}-g++-win32")
set(CMAKE_RC_COMPILER "${KOLMU_MINGW_TRIPLE}-windres")

set(CMAKE_FIND_ROOT_PATH "/usr/${KOLMU_MINGW_TRIPLE}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler's C++ and GCC runtimes go into each binary, so that
# kolmu.dll is one file a user copies and needs only DLLs Windows ships.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
