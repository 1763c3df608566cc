# Build trees outside the sources only: an in-source build would bury the
# sources under generated files and its kolmu.bmp outputs.
if(CMAKE_SOURCE_DIR STREQUAL CMAKE_BINARY_DIR)
  message(FATAL_ERROR
    "In-source builds are not supported. Use a preset, e.g. "
    "'cmake --preset dev', or pass -B with a separate build directory.")
endif()
