# The installed kolmu-host's --help names the README of the install it lies
# in, found from its own path, not the prefix it was configured for:
#   cmake -DSTAGE=... -DBINDIR=bin -DDOCDIR=share/doc/kolmu -P check_installed_help.cmake
execute_process(COMMAND "${STAGE}/${BINDIR}/kolmu-host" --help
  OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "kolmu-host --help exited with ${status}")
endif()
# The program reads its own path from /proc, with every link resolved.
file(REAL_PATH "${STAGE}/${DOCDIR}/README.md" readme)
if(NOT EXISTS "${readme}")
  message(FATAL_ERROR "the install holds no ${readme}")
endif()
string(FIND "${help}" "Full documentation: ${readme} " at)
if(at EQUAL -1)
  message(FATAL_ERROR "--help does not name ${readme}:\n${help}")
endif()
message(STATUS "kolmu-host --help names ${readme}")
