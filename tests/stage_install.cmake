# Installs the build BUILD into a fresh folder STAGE, as a packager or the
# archive would: cmake -DBUILD=... -DSTAGE=... -DCONFIG=... -P stage_install.cmake

cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${STAGE}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${STAGE}" --config "${CONFIG}"
  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE error)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install exited with ${status}: ${error}")
endif()
