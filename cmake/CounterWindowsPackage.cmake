# SPDX-License-Identifier: MIT
# The Windows zip: counter-updater.exe, counterctl.exe and the two libraries, flat,
# their headers, the README and the licence (LICENSE with the CRLF line ends of a
# Windows text file, as the installer's licence page shows it too). Nothing else is
# needed beside them (the compiler's runtime is linked in), so the archive is the whole
# install. Beside it, an NSIS installer of the same programs (packaging/windows), when
# makensis is there; warnings of makensis fail the build.
set(_zip COUNTER_WINDOWS_ZIP)
set(_license ${CMAKE_BINARY_DIR}/LICENSE.txt)
configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${_license} @ONLY NEWLINE_STYLE CRLF)
install(TARGETS counter-updater counterctl BridgeMini UARTISP RUNTIME DESTINATION . COMPONENT ${_zip})
install(FILES ${PROJECT_SOURCE_DIR}/bridge/include/BridgeMini.h
              ${PROJECT_SOURCE_DIR}/isp/include/UARTISP.h
        DESTINATION include COMPONENT ${_zip})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION . COMPONENT ${_zip})
install(FILES ${_license} DESTINATION . COMPONENT ${_zip})

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME counterctl)
set(CPACK_SYSTEM_NAME win32)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES TRUE)
# Only the zip's own install rules, not those of the Linux layout.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};${_zip};/")
include(CPack)

# The installer, made with every build so its test finds it: makensis of Debian's
# nsis package.
find_program(COUNTER_MAKENSIS makensis)
if(COUNTER_MAKENSIS)
  set(COUNTER_WINDOWS_INSTALLER
      ${CMAKE_BINARY_DIR}/package/counter-updater-${PROJECT_VERSION}-win32-setup.exe)
  set(_nsi ${PROJECT_SOURCE_DIR}/packaging/windows/counter-updater.nsi)
  add_custom_command(
    OUTPUT ${COUNTER_WINDOWS_INSTALLER}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/package
    COMMAND ${COUNTER_MAKENSIS} -V2 -WX -INPUTCHARSET UTF8 -DBIN=${CMAKE_BINARY_DIR}/bin
            -DOUTFILE=${COUNTER_WINDOWS_INSTALLER} -DVERSION=${PROJECT_VERSION}
            -DLICENSE=${_license} ${_nsi}
    DEPENDS ${_nsi} counter-updater counterctl BridgeMini UARTISP ${_license}
    COMMENT "Making the Windows installer")
  add_custom_target(windows-installer ALL DEPENDS ${COUNTER_WINDOWS_INSTALLER})
endif()
