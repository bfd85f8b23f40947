# Installation and packaging: the program with its manual page and
# documents, the identification library with its header and CMake package,
# and a Debian package of the program made with CPack.
#
#   cmake --install BUILD --prefix PREFIX      (DESTDIR honoured)
#   cd BUILD && cpack -G DEB                   (tolve_<version>_<arch>.deb)

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The library that find_package(tolve) offers as tolve::identify: the
# identification code with its public interfaces (include/tolve/) and the
# POSIX platform layer, in one archive (CMakeLists.txt).  The internal
# headers are found from the source tree only; an installed user sees
# include/ and nothing else.
set_target_properties(tolve_identify PROPERTIES
  OUTPUT_NAME tolve
  EXPORT_NAME identify)
target_include_directories(tolve_identify PUBLIC
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_features(tolve_identify PUBLIC cxx_std_11)

# The program: what the Debian package holds.
install(TARGETS tolve RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
install(FILES man/tolve.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
install(TARGETS tolve-batch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
install(FILES man/tolve-batch.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT program)

# The library, its header and its CMake package.
set(TOLVE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tolve)
install(TARGETS tolve_identify EXPORT tolveTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES include/tolve/identify.h include/tolve/tolve.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tolve COMPONENT development)
install(EXPORT tolveTargets NAMESPACE tolve:: FILE tolveTargets.cmake
  DESTINATION ${TOLVE_CMAKE_DIR} COMPONENT development)
configure_package_config_file(cmake/tolveConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tolveConfig.cmake
  INSTALL_DESTINATION ${TOLVE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tolveConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tolveConfig.cmake ${PROJECT_BINARY_DIR}/tolveConfigVersion.cmake
  DESTINATION ${TOLVE_CMAKE_DIR} COMPONENT development)

# The Debian package "tolve": the program component only, under /usr.
set(TOLVE_PACKAGE_MAINTAINER "The TOLVE developers" CACHE STRING
    "Maintainer field of the Debian package (Name <address>)")
set(CPACK_PACKAGE_NAME tolve)
set(CPACK_PACKAGE_VENDOR "The TOLVE developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TOLVE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "archive and image type identifier for shell scripts")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_GENERATOR DEB)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};program;/")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Debian keeps manual pages gzipped and the licence in a copyright file: a
# plain install leaves tolve.1 as it is, the package's staging tree gets
# both done before the package is made.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_staging.cmake)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TOLVE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[
TOLVE is given one file and a list of file name extensions. From the
file's content alone it decides the file's format and returns, as its exit
code, the position in the list of the first extension that matches, so
that an upload or file-area script can branch on it and run the right
unpacker.

It knows the archive formats ARC, ARJ, HYP, LZH, PAK, RAR, SQZ, ZIP and
ZOO, the image formats GIF, JPG and BMP, and self-extracting ARJ, LZH,
RAR, SQZ and ZIP archives stored as .EXE programs. It reads the file's
first 16 bytes, one byte near its end for the ARC family, and for an .EXE
a bounded scan for self-extractor markers; it never writes the file.

tolve-batch gives tolve's answer for every name of a list, from one
process with worker threads: one record per name, in the list's order.]=])

include(CPack)
