# Configures and builds tests/consumer against the staged install STAGE by
# the route ROUTE, then runs one job through the plug-in that route found,
# in a folder of its own under WORK, on the pair SAMPLES draws.
#   cmake -DSTAGE=... -DROUTE=find_package|pkg_config -DWORK=... -DSAMPLES=...
#         -DGENERATOR=... -DC_COMPILER=... [-DC_FLAGS=...] -P run_consumer.cmake
# C_FLAGS are the build's own: a host under a sanitizer must be built with it
# to load a plug-in built with it.

cmake_minimum_required(VERSION 3.25)


function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}\nexited with ${status}:\n${out}")
  endif()
endfunction()

set(build "${WORK}/${ROUTE}")
file(REMOVE_RECURSE "${build}")
set(ENV{PKG_CONFIG_PATH} "")
# Only the staged install: never a kolmu.pc the machine may have.
file(GLOB pc_dirs "${STAGE}/lib*/pkgconfig" "${STAGE}/lib/*/pkgconfig")
set(ENV{PKG_CONFIG_LIBDIR} "${pc_dirs}")
run("${CMAKE_COMMAND}" -S "${CMAKE_CURRENT_LIST_DIR}" -B "${build}" -G "${GENERATOR}"
  "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DKOLMU_ROUTE=${ROUTE}" "-DKOLMU_STAGE=${STAGE}"
  "-DCMAKE_PREFIX_PATH=${STAGE}" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run("${CMAKE_COMMAND}" --build "${build}")

file(READ "${build}/plugin.txt" plugin)
file(REAL_PATH "${plugin}" plugin)
file(REAL_PATH "${STAGE}" stage)
string(FIND "${plugin}" "${stage}/" at)
if(NOT at EQUAL 0 OR NOT EXISTS "${plugin}")
  message(FATAL_ERROR "${ROUTE} gave the plug-in as '${plugin}', not a file of the install in ${stage}")
endif()

set(job "${build}/job")
file(MAKE_DIRECTORY "${job}")
run("${SAMPLES}" day.bmp night.bmp WORKING_DIRECTORY "${job}")
execute_process(COMMAND "${build}/consumer_host" "${plugin}" day.bmp night.bmp 25
  WORKING_DIRECTORY "${job}" RESULT_VARIABLE status OUTPUT_VARIABLE answer ERROR_VARIABLE error)
message(STATUS "${ROUTE}: ${plugin}: ${answer}")
if(NOT status EQUAL 0 OR NOT answer STREQUAL "OK: .\n" OR NOT EXISTS "${job}/kolmu.bmp")
  message(FATAL_ERROR "the consumer's host exited with ${status}, answered '${answer}' ${error}")
endif()
