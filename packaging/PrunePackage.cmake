# SPDX-License-Identifier: MIT
# Run by CPack on its staging tree before the package is made. The package is for
# users, not for building against the libraries: the unversioned library links and
# the headers belong in a development package, so they are left out. The compiler's
# notes are stripped too, as Debian's own packages have them stripped.
file(GLOB_RECURSE _dev_files LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*.so")
if(_dev_files)
  file(REMOVE ${_dev_files})
endif()
file(REMOVE_RECURSE "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/include")

file(GLOB_RECURSE _elf_files LIST_DIRECTORIES false
     "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/bin/*"
     "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/libexec/*"
     "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/lib/*.so.*")
foreach(_file IN LISTS _elf_files)
  if(NOT IS_SYMLINK "${_file}")
    execute_process(COMMAND "${CPACK_COUNTER_STRIP}" --remove-section=.comment
                            --remove-section=.note "${_file}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
