# CPack pre-build script: what Debian policy wants of the package's files,
# done in the staging tree after the install and before the package is made.
# Manual pages are gzipped (-9, without a time stamp so that the package
# stays the same from build to build), and the licence is also the
# package's copyright file.
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/man/man*/*.[1-9]")
if(NOT pages)
  message(FATAL_ERROR "no manual page under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(page IN LISTS pages)
  execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${page} failed: ${rc}")
  endif()
endforeach()

file(GLOB_RECURSE licences "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/doc/tolve/LICENSE")
foreach(licence IN LISTS licences)
  get_filename_component(doc_dir "${licence}" DIRECTORY)
  file(COPY_FILE "${licence}" "${doc_dir}/copyright")
endforeach()
