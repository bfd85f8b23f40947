# Installation and packaging.
#
#   cmake --install BUILD --prefix PREFIX      (DESTDIR honoured)
#   cd BUILD && cpack -G DEB                   (four Debian packages)
#
# Every installed file belongs to one of four components, and each
# component is one Debian package, split as Debian splits a library:
#
#   program      tolve         the programs (bin/) and their manual pages
#   library      libtolve1     libtolve.so.1 (the shared library)
#   development  libtolve-dev  headers, libtolve.a, the libtolve.so link,
#                              tolve.pc, the CMake package, tolve(3)
#   python       python3-tolve the Python module tolve (ctypes over
#                              libtolve.so.1)
#
# A further program joins the first package by installing into the
# "program" component (its binary into bin/, its page into man1/).

# On Debian the libraries go to the multiarch directory under any prefix
# (lib/x86_64-linux-gnu and so on), as Debian's own do, which its loader
# searches under /usr and /usr/local alike; -DCMAKE_INSTALL_LIBDIR=lib
# chooses the plain one.
if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /etc/debian_version)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH
      "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The libraries that find_package(tolve) offers: tolve::identify, the
# static libtolve.a, and tolve::shared, libtolve.so.1; both with the public
# headers of include/tolve/ and nothing else.
set_target_properties(tolve_identify PROPERTIES
  OUTPUT_NAME tolve
  EXPORT_NAME identify)
set_target_properties(tolve_shared PROPERTIES EXPORT_NAME shared)
foreach(library tolve_identify tolve_shared)
  target_include_directories(${library} PUBLIC
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(${library} PUBLIC cxx_std_11)
endforeach()

# Where the Python module goes, relative to the prefix.  For the prefix
# /usr this is Debian's directory for Python 3 modules, which every
# Python 3 of the system searches; under another prefix the module lands in
# PREFIX/lib/python3/dist-packages, which such a Python searches when
# PYTHONPATH names it.
set(TOLVE_PYTHON_DIR lib/python3/dist-packages CACHE STRING
    "Directory of the Python module tolve, relative to the install prefix")

# The programs, all in the component "program".
install(TARGETS tolve RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
install(FILES man/tolve.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
install(TARGETS tolve-batch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
install(FILES man/tolve-batch.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT program)

# The libraries, the header, tolve(3), pkg-config and the CMake package.
set(TOLVE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tolve)
install(TARGETS tolve_identify tolve_shared EXPORT tolveTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
    NAMELINK_COMPONENT development)
install(FILES include/tolve/identify.h include/tolve/tolve.h
  ${PROJECT_BINARY_DIR}/include/tolve/tolve_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tolve COMPONENT development)
install(FILES man/tolve.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
# man 3 tolve_identify and so on: one link to tolve.3 for each function.
file(STRINGS cmake/libtolve.map tolve_functions REGEX "^ *tolve_[a-z_]*;$")
list(TRANSFORM tolve_functions REPLACE "^ *(tolve_[a-z_]*);$" "\\1")
set(tolve_page_links "")
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man3)
foreach(function IN LISTS tolve_functions)
  file(CREATE_LINK tolve.3 ${PROJECT_BINARY_DIR}/man3/${function}.3 SYMBOLIC)
  list(APPEND tolve_page_links ${PROJECT_BINARY_DIR}/man3/${function}.3)
endforeach()
install(FILES ${tolve_page_links} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
install(EXPORT tolveTargets NAMESPACE tolve:: FILE tolveTargets.cmake
  DESTINATION ${TOLVE_CMAKE_DIR} COMPONENT development)
configure_package_config_file(cmake/tolveConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tolveConfig.cmake
  INSTALL_DESTINATION ${TOLVE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tolveConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tolveConfig.cmake ${PROJECT_BINARY_DIR}/tolveConfigVersion.cmake
  DESTINATION ${TOLVE_CMAKE_DIR} COMPONENT development)
# tolve.pc names the prefix the files are installed under, which is known
# only at install time (cmake --install --prefix, cpack): it is written then.
configure_file(cmake/install_pkgconfig.cmake.in ${PROJECT_BINARY_DIR}/install_pkgconfig.cmake @ONLY)
install(SCRIPT ${PROJECT_BINARY_DIR}/install_pkgconfig.cmake COMPONENT development)

# The Python module: pure Python, the same for every architecture.  Its
# _library.py, written at install time, names the installed
# libtolve.so.1, so that the module loads the library installed with it.
install(FILES python/tolve/__init__.py python/tolve/py.typed
  DESTINATION ${TOLVE_PYTHON_DIR}/tolve COMPONENT python)
configure_file(cmake/install_python.cmake.in ${PROJECT_BINARY_DIR}/install_python.cmake @ONLY)
install(SCRIPT ${PROJECT_BINARY_DIR}/install_python.cmake COMPONENT python)

# The Debian packages, one per component, under /usr.
set(TOLVE_PACKAGE_MAINTAINER "TOLVE developers <tolve@example.org>" CACHE STRING
    "Maintainer field of the Debian packages (Name <address>)")
set(TOLVE_PACKAGE_REVISION 1 CACHE STRING "Debian revision of the packages' version")
set(TOLVE_DEB_VERSION ${PROJECT_VERSION}-${TOLVE_PACKAGE_REVISION})
set(CPACK_PACKAGE_NAME tolve)
set(CPACK_PACKAGE_VENDOR "The TOLVE developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TOLVE_PACKAGE_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_GENERATOR DEB)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/")
set(CPACK_COMPONENTS_ALL program library development python)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# tolve.pc is written with the prefix the install runs under: /usr, with
# the staging tree as DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Debian keeps manual pages and changelogs gzipped and a copyright file in
# every package's documents: the staging tree gets them, and the lintian
# overrides, before the packages are made.
set(TOLVE_DEB_DATE "Fri, 18 Dec 2026 00:00:00 +0000" CACHE STRING
    "Date of the Debian changelog entry")
configure_file(cmake/deb_staging.cmake.in ${PROJECT_BINARY_DIR}/deb_staging.cmake @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_BINARY_DIR}/deb_staging.cmake)
# ... and libtolve1 loses the stand-in maintainer scripts afterwards.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_post_build.cmake)

set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_options.cmake)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TOLVE_PACKAGE_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TOLVE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE tolve)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(TOLVE_DESCRIPTION_BODY [=[
TOLVE is given one file and a list of file name extensions. From the
file's content alone it decides the file's format and returns, as its exit
code, the position in the list of the first extension that matches, so
that an upload or file-area script can branch on it and run the right
unpacker.

It knows the archive formats ARC, ARJ, HYP, LZH, PAK, RAR, SQZ, ZIP and
ZOO, the image formats GIF, JPG and BMP, and self-extracting ARJ, LZH,
RAR, SQZ and ZIP archives stored as .EXE programs. It reads the file's
first 16 bytes, one byte near its end for the ARC family, and for an .EXE
a bounded scan for self-extractor markers; it never writes the file.]=])

set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME tolve)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_PROGRAM_DESCRIPTION
  "archive and image type identifier for shell scripts\n${TOLVE_DESCRIPTION_BODY}\n\ntolve-batch gives tolve's answer for every name of a list, from one\nprocess with worker threads: one record per name, in the list's order.")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libtolve1)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
# The loader's cache is refreshed through dpkg's ldconfig trigger.  CPack
# would write a postinst and a postrm that call ldconfig unless the package
# brings its own: these stand-ins are taken out of the finished package
# again (cmake/deb_post_build.cmake).
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/cmake/deb/libtolve1/triggers
  ${PROJECT_SOURCE_DIR}/cmake/deb/libtolve1/symbols
  ${PROJECT_SOURCE_DIR}/cmake/deb/libtolve1/postinst
  ${PROJECT_SOURCE_DIR}/cmake/deb/libtolve1/postrm)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION
  "archive and image type identification library\n${TOLVE_DESCRIPTION_BODY}\n.\nThis package holds the shared library libtolve.so.1, whose C interface\ngives the format of a file and the exit code tolve would return for it.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libtolve-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libtolve1 (= ${TOLVE_DEB_VERSION})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "archive and image type identification library - development files\n${TOLVE_DESCRIPTION_BODY}\n.\nThis package holds the C and C++ headers, the static library, the\npkg-config file, the CMake package and the manual page tolve(3).")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-tolve)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any, libtolve1 (>= ${TOLVE_DEB_VERSION})")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
  "archive and image type identification for Python 3\n${TOLVE_DESCRIPTION_BODY}\n.\nThis package holds the Python 3 module tolve, a binding of libtolve.so.1\nthrough ctypes.")

include(CPack)
