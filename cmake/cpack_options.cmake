# Read by cpack for each generator, before the packages are made.
#
# The package of the statically linked programs, tolve, depends on nothing
# on purpose, and CPackDeb then says "CPACK_DEBIAN_PACKAGE_DEPENDS not set,
# the package will have no dependencies" as a status message, which reads as
# a fault (every other package gets its Depends).  The status level of
# message() is dropped for the Debian packages: CPackDeb's notices and
# errors, and cpack's own progress lines, still show.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CMAKE_MESSAGE_LOG_LEVEL NOTICE)
endif()
