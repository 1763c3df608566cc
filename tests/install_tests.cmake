# What ships, tried as its users meet it: the example host run on one job
# (under wine for the Windows builds); the install staged, then found by a
# host's own project with find_package and with pkg-config (Linux), or its
# text files checked as the zip has them (Windows). Included from
# tests/CMakeLists.txt.

# The emulator is a list; "|" keeps it one argument on its way to the script.
string(REPLACE ";" "|" KOLMU_EMULATOR_WORDS "${CMAKE_CROSSCOMPILING_EMULATOR}")
add_test(NAME kolmu_example_host
  COMMAND "${CMAKE_COMMAND}"
    "-DHOST=$<TARGET_FILE:kolmu_example_host>" "-DPLUGIN=$<TARGET_FILE:kolmu>"
    "-DSAMPLES=$<TARGET_FILE:kolmu_samples>" "-DWORK=${CMAKE_CURRENT_BINARY_DIR}/example"
    "-DEMULATOR=${KOLMU_EMULATOR_WORDS}"
    -P "${CMAKE_CURRENT_SOURCE_DIR}/run_example.cmake")
set_tests_properties(kolmu_example_host PROPERTIES TIMEOUT 120)
# What the README shows a host developer is that program's own code.
add_test(NAME kolmu_readme_excerpts
  COMMAND "${CMAKE_COMMAND}" "-DREADME=${PROJECT_SOURCE_DIR}/README.md"
    "-DEXAMPLE=${PROJECT_SOURCE_DIR}/examples/host.c"
    -P "${CMAKE_CURRENT_SOURCE_DIR}/check_readme_excerpts.cmake")
set_tests_properties(kolmu_readme_excerpts PROPERTIES TIMEOUT 60)

if(KOLMU_INSTALL)
  set(KOLMU_STAGE "${CMAKE_CURRENT_BINARY_DIR}/stage")
  add_test(NAME kolmu_staged_install
    COMMAND "${CMAKE_COMMAND}" "-DBUILD=${PROJECT_BINARY_DIR}" "-DSTAGE=${KOLMU_STAGE}" "-DCONFIG=$<CONFIG>"
      -P "${CMAKE_CURRENT_SOURCE_DIR}/stage_install.cmake")
  set_tests_properties(kolmu_staged_install PROPERTIES FIXTURES_SETUP kolmu_stage TIMEOUT 60)
  if(WIN32)
    add_test(NAME kolmu_windows_text_files
      COMMAND "${CMAKE_COMMAND}" "-DSTAGE=${KOLMU_STAGE}"
        -P "${CMAKE_CURRENT_SOURCE_DIR}/check_windows_docs.cmake")
    set_tests_properties(kolmu_windows_text_files PROPERTIES FIXTURES_REQUIRED kolmu_stage TIMEOUT 60)
  elseif(NOT CMAKE_CROSSCOMPILING)
    # The installed kolmu-host, stripped as the archive has it: libc alone,
    # and its --help names the documents of the install it lies in.
    if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
      add_test(NAME kolmu_installed_host_tables
        COMMAND "${CMAKE_COMMAND}" "-DREADELF=${CMAKE_READELF}" "-DOBJDUMP=${CMAKE_OBJDUMP}"
          "-DSO=${KOLMU_STAGE}/${CMAKE_INSTALL_BINDIR}/kolmu-host" -DPROGRAM=ON
          -P "${CMAKE_CURRENT_SOURCE_DIR}/check_so.cmake")
      set_tests_properties(kolmu_installed_host_tables PROPERTIES FIXTURES_REQUIRED kolmu_stage TIMEOUT 60)
    endif()
    add_test(NAME kolmu_installed_host_help
      COMMAND "${CMAKE_COMMAND}" "-DSTAGE=${KOLMU_STAGE}" "-DBINDIR=${CMAKE_INSTALL_BINDIR}"
        "-DDOCDIR=${CMAKE_INSTALL_DOCDIR}" -P "${CMAKE_CURRENT_SOURCE_DIR}/check_installed_help.cmake")
    set_tests_properties(kolmu_installed_host_help PROPERTIES FIXTURES_REQUIRED kolmu_stage TIMEOUT 60)
    foreach(route find_package pkg_config)
      add_test(NAME kolmu_consumer_${route}
        COMMAND "${CMAKE_COMMAND}" "-DSTAGE=${KOLMU_STAGE}" "-DROUTE=${route}"
          "-DWORK=${CMAKE_CURRENT_BINARY_DIR}/consumer" "-DSAMPLES=$<TARGET_FILE:kolmu_samples>"
          "-DGENERATOR=${CMAKE_GENERATOR}" "-DC_COMPILER=${CMAKE_C_COMPILER}"
          "-DC_FLAGS=${CMAKE_C_FLAGS}"
          -P "${CMAKE_CURRENT_SOURCE_DIR}/consumer/run_consumer.cmake")
      set_tests_properties(kolmu_consumer_${route} PROPERTIES
        FIXTURES_REQUIRED kolmu_stage TIMEOUT 300)
    endforeach()
  endif()
endif()
