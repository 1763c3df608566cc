# Runs the example host (examples/host.c) on one job: the pair SAMPLES
# draws, mixed through PLUGIN, in a fresh folder WORK. EMULATOR (its words
# joined by "|", may be empty) runs the Windows programs under wine, where the plug-in is
# named by its Windows path.
#   cmake -DHOST=... -DPLUGIN=... -DSAMPLES=... -DWORK=... [-DEMULATOR=...] -P run_example.cmake

cmake_minimum_required(VERSION 3.25)


string(REPLACE "|" ";" EMULATOR "${EMULATOR}")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
execute_process(COMMAND ${EMULATOR} "${SAMPLES}" day.bmp night.bmp
  WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE status ERROR_VARIABLE error)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${SAMPLES} exited with ${status}: ${error}")
endif()
set(plugin "${PLUGIN}")
if(EMULATOR)
  # Wine's drive Z: is the root of the file system.
  string(REPLACE "/" "\\" plugin "Z:${PLUGIN}")
endif()
execute_process(COMMAND ${EMULATOR} "${HOST}" "${plugin}" day.bmp night.bmp 25
  WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE status OUTPUT_VARIABLE answer ERROR_VARIABLE error)
string(REPLACE "\r" "" answer "${answer}")
message(STATUS "${HOST} ${plugin} day.bmp night.bmp 25: ${answer}")
if(NOT status EQUAL 0 OR NOT answer STREQUAL "OK: .\n" OR NOT EXISTS "${WORK}/kolmu.bmp")
  message(FATAL_ERROR "the example host exited with ${status}, answered '${answer}' ${error}")
endif()
