# What `cmake --install` puts where, and so what the release archives hold
# (cmake/packaging.cmake makes them from these rules alone). Included from
# the top-level CMakeLists.txt when KOLMU_INSTALL is on, after the targets.

install(TARGETS kolmu LIBRARY DESTINATION "${KOLMU_INSTALL_PLUGINDIR}")
install(FILES "${PROJECT_BINARY_DIR}/include/kolmu.h"
  DESTINATION "${KOLMU_INSTALL_INCLUDEDIR}")
if(KOLMU_INSTALL_HOST AND TARGET kolmu_host)
  install(TARGETS kolmu_host RUNTIME DESTINATION "${KOLMU_INSTALL_BINDIR}")
  if(NOT WIN32)
    configure_file(docs/kolmu-host.1.in "${PROJECT_BINARY_DIR}/kolmu-host.1" @ONLY)
    install(FILES "${PROJECT_BINARY_DIR}/kolmu-host.1" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
  endif()
endif()

# The documents.
set(KOLMU_DOCS LICENSE CHANGELOG.md)
if(WIN32)
  # The Windows binaries carry parts of the compilers' runtimes, whose
  # notices go along; the Linux ones link the system's.
  list(APPEND KOLMU_DOCS THIRD-PARTY-NOTICES)
  # Plain text files a double click opens, with CRLF line ends (Notepad
  # before Windows 10 1809 shows LF text as one line), and a README of its
  # own: the main one is written for building from the sources. @ONLY:
  # none of them holds an @NAME@ of its own.
  math(EXPR KOLMU_WINDOWS_BITS "${CMAKE_SIZEOF_VOID_P} * 8")
  foreach(doc IN LISTS KOLMU_DOCS)
    get_filename_component(stem "${doc}" NAME_WE)
    configure_file("${doc}" "${PROJECT_BINARY_DIR}/windows-docs/${stem}.txt" @ONLY NEWLINE_STYLE CRLF)
  endforeach()
  configure_file(docs/README-windows.txt.in "${PROJECT_BINARY_DIR}/windows-docs/README.txt" @ONLY
    NEWLINE_STYLE CRLF)
  install(DIRECTORY "${PROJECT_BINARY_DIR}/windows-docs/" DESTINATION "${KOLMU_INSTALL_DOCDIR}")
  # Two small pictures to try kolmu-host.exe on at once, drawn by the
  # demonstration's own program: under the emulator in a cross build.
  if(TARGET kolmu_samples AND (NOT CMAKE_CROSSCOMPILING OR CMAKE_CROSSCOMPILING_EMULATOR))
    set(KOLMU_SAMPLES_DIR "${PROJECT_BINARY_DIR}/samples")
    file(MAKE_DIRECTORY "${KOLMU_SAMPLES_DIR}")
    add_custom_command(OUTPUT "${KOLMU_SAMPLES_DIR}/day.bmp" "${KOLMU_SAMPLES_DIR}/night.bmp"
      COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} "$<TARGET_FILE:kolmu_samples>" day.bmp night.bmp
      WORKING_DIRECTORY "${KOLMU_SAMPLES_DIR}"
      DEPENDS kolmu_samples
      COMMENT "Drawing the sample pictures of the zip"
      VERBATIM)
    add_custom_target(kolmu_sample_pictures ALL
      DEPENDS "${KOLMU_SAMPLES_DIR}/day.bmp" "${KOLMU_SAMPLES_DIR}/night.bmp")
    install(FILES "${KOLMU_SAMPLES_DIR}/day.bmp" "${KOLMU_SAMPLES_DIR}/night.bmp"
      DESTINATION "${KOLMU_INSTALL_DOCDIR}/samples")
  endif()
else()
  install(FILES README.md ${KOLMU_DOCS} DESTINATION "${KOLMU_INSTALL_DOCDIR}")
  # The picture README.md shows, at the path it links.
  install(FILES docs/strip.png DESTINATION "${KOLMU_INSTALL_DOCDIR}/docs")
  # How a host's build finds an installed kolmu: find_package(kolmu CONFIG)
  # or pkg-config (cmake/packageconfig.cmake). Linux's alone: a Windows
  # host's build is pointed at the unpacked folder.
  include(cmake/packageconfig.cmake)
endif()
# The example host the README quotes, for a host developer to start from.
install(FILES examples/host.c DESTINATION "${KOLMU_INSTALL_DOCDIR}/examples")

if(PROJECT_IS_TOP_LEVEL)
  include(cmake/packaging.cmake)
endif()
