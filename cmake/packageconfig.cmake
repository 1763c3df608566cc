# The installed package: how a host's build finds the header and the plug-in.
#   lib/cmake/kolmu/kolmuConfig.cmake, kolmuConfigVersion.cmake
#       find_package(kolmu 1.2 CONFIG): kolmu::headers, and kolmu::kolmu, an
#       imported MODULE whose location is the installed plug-in
#   lib/pkgconfig/kolmu.pc
#       pkg-config --cflags kolmu; pkg-config --variable=plugindir kolmu
# Both find their prefix from where they lie, so an install that is moved
# or staged (cmake --install --prefix) still points at its own files.
# Included from CMakeLists.txt inside if(KOLMU_INSTALL), once the install
# folders are set.

include(CMakePackageConfigHelpers)

set(KOLMU_PLUGIN_FILE "${CMAKE_SHARED_MODULE_PREFIX}kolmu${CMAKE_SHARED_MODULE_SUFFIX}")
set(KOLMU_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/kolmu")

configure_package_config_file(cmake/kolmuConfig.cmake.in
  "${PROJECT_BINARY_DIR}/package/kolmuConfig.cmake"
  INSTALL_DESTINATION "${KOLMU_INSTALL_CMAKEDIR}"
  PATH_VARS KOLMU_INSTALL_INCLUDEDIR KOLMU_INSTALL_PLUGINDIR)
# The plug-in's interface is one function; a new major version is the only
# one that may change it. The pointer size must match: a 64-bit host cannot
# load a 32-bit plug-in.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/package/kolmuConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/package/kolmuConfig.cmake"
  "${PROJECT_BINARY_DIR}/package/kolmuConfigVersion.cmake"
  DESTINATION "${KOLMU_INSTALL_CMAKEDIR}")

# pkg-config's paths, relative to the .pc file's own folder (${pcfiledir},
# which pkg-config and pkgconf both know).
set(KOLMU_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
file(RELATIVE_PATH KOLMU_PC_PREFIX
  "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/$" "" KOLMU_PC_PREFIX "${KOLMU_PC_PREFIX}")
# A folder given as an absolute path stays as it is.
foreach(dir INCLUDEDIR PLUGINDIR)
  if(IS_ABSOLUTE "${KOLMU_INSTALL_${dir}}")
    set(KOLMU_PC_${dir} "${KOLMU_INSTALL_${dir}}")
  else()
    set(KOLMU_PC_${dir} "\${prefix}/${KOLMU_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(cmake/kolmu.pc.in "${PROJECT_BINARY_DIR}/package/kolmu.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/package/kolmu.pc" DESTINATION "${KOLMU_INSTALL_PKGCONFIGDIR}")
