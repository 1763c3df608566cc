# The release archives, made by CPack from the install rules alone:
#   cpack -G TGZ   in a Linux build      kolmu-VERSION-linux-x86_64.tar.gz
#   cpack -G ZIP   in a Windows build    kolmu-VERSION-windows-x86.zip, -x64.zip
# Each holds one folder of that name. Entry times are SOURCE_DATE_EPOCH when
# it is set (tools/release.sh sets it to the last commit's time).

if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(CPACK_SYSTEM_NAME windows-x86)
  else()
    set(CPACK_SYSTEM_NAME windows-x64)
  endif()
  set(CPACK_GENERATOR ZIP)
else()
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" CPACK_SYSTEM_NAME)
  set(CPACK_GENERATOR TGZ)
  # The Windows binaries are stripped at link time (cmake/windows.cmake);
  # stripping them again would rewrite the PE header.
  set(CPACK_STRIP_FILES ON)
endif()

set(CPACK_PACKAGE_NAME kolmu)
set(CPACK_PACKAGE_VENDOR "The kolmu developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_FILE_NAME "kolmu-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_VERBATIM_VARIABLES ON)
# Source archives come from git, not from a tree that may hold builds.
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_SOURCE_IGNORE_FILES "/build/" "/\\.git/")

include(CPack)
