# Reads the dynamic section and symbol table of libkolmu.so, or of
# kolmu-host with -DPROGRAM=ON:
#   cmake -DREADELF=... -DOBJDUMP=... -DSO=libkolmu.so [-DPROGRAM=ON] -P check_so.cmake
# The plug-in must need libc alone (no libstdc++, libgcc_s or libm: a C host
# would load them with it, and a host with an older libstdc++ loaded could
# not load it), ask for no glibc symbol newer than GLIBC_2.17, and export
# one name, "kolmu": its own allocation operators stay inside it.
# kolmu-host must need libc alone too, so that it runs wherever glibc is
# new enough, whatever C++ runtime the system has; a program linked here
# asks for __libc_start_main@GLIBC_2.34, the floor the README states.
if(PROGRAM)
  set(oldest_glibc 2.34)
else()
  set(oldest_glibc 2.17)
endif()

execute_process(COMMAND "${READELF}" --dynamic --wide "${SO}"
  OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${READELF} --dynamic ${SO} failed: ${status}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" needed "${dynamic}")
list(TRANSFORM needed REPLACE "^.*\\[([^]]+)\\]$" "\\1")
if(NOT needed)
  message(FATAL_ERROR "no NEEDED entries found in ${SO}")
endif()
set(failures "")
foreach(library IN LISTS needed)
  if(NOT library MATCHES "^(libc\\.so\\.6|ld-linux[-a-z0-9_.]*\\.so\\.[0-9]+)$")
    string(APPEND failures "  needs ${library}\n")
  endif()
endforeach()

execute_process(COMMAND "${OBJDUMP}" --dynamic-syms --wide "${SO}"
  OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} --dynamic-syms ${SO} failed: ${status}")
endif()
# One line per symbol: value, binding and type flags, section, size, the
# version (in parentheses when not the default one) and the name.
string(REGEX MATCHALL "\n[0-9a-f]+ [^\n]+" lines "${symbols}")
set(exports "")
set(undefined 0)
set(newest "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^\n[0-9a-f]+ (.......) ([^\t ]+)\t[0-9a-f]+ +\\(?([^ )]*)\\)? +([^ ]+)$")
    message(FATAL_ERROR "cannot read this line of ${OBJDUMP}'s table: '${line}'")
  endif()
  set(flags "${CMAKE_MATCH_1}")
  set(section "${CMAKE_MATCH_2}")
  set(version "${CMAKE_MATCH_3}")
  set(name "${CMAKE_MATCH_4}")
  if(NOT section STREQUAL "*UND*")
    if(NOT name STREQUAL version)
      list(APPEND exports "${name}")
    endif()
    continue()
  endif()
  math(EXPR undefined "${undefined} + 1")
  if(version MATCHES "^GLIBC_([0-9]+(\\.[0-9]+)*)$")
    if(CMAKE_MATCH_1 VERSION_GREATER oldest_glibc)
      string(APPEND failures "  ${name} needs ${version}, newer than GLIBC_${oldest_glibc}\n")
    endif()
    if(newest STREQUAL "" OR CMAKE_MATCH_1 VERSION_GREATER newest)
      set(newest "${CMAKE_MATCH_1}")
    endif()
  elseif(flags MATCHES "w" AND (version STREQUAL "Base" OR version STREQUAL ""))
    # A weak reference the startup code makes, which nothing need define.
  else()
    string(APPEND failures "  ${name} is undefined with version '${version}', not glibc's\n")
  endif()
endforeach()
if(undefined EQUAL 0)
  message(FATAL_ERROR "no undefined symbols found in ${SO}: the table was not read")
endif()
# A program's table holds what it takes over from libc by copy (stderr),
# which is no export of its own.
if(NOT PROGRAM AND NOT exports STREQUAL "kolmu")
  string(APPEND failures "  exports '${exports}', want 'kolmu'\n")
endif()

if(failures)
  message(FATAL_ERROR "${SO}:\n${failures}NEEDED: ${needed}")
endif()
message(STATUS "NEEDED: ${needed}; newest glibc symbol version: GLIBC_${newest}; exports: ${exports}")
