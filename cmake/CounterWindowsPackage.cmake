# SPDX-License-Identifier: MIT
# The Windows zip: counterctl.exe and the two libraries, flat, their headers, the
# README and the licence. Nothing else is needed beside them (the compiler's
# runtime is linked in), so the archive is the whole install.
set(_zip COUNTER_WINDOWS_ZIP)
install(TARGETS counterctl BridgeMini UARTISP RUNTIME DESTINATION . COMPONENT ${_zip})
install(FILES ${PROJECT_SOURCE_DIR}/bridge/include/BridgeMini.h
              ${PROJECT_SOURCE_DIR}/isp/include/UARTISP.h
        DESTINATION include COMPONENT ${_zip})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION . COMPONENT ${_zip})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION . RENAME LICENSE.txt
        COMPONENT ${_zip})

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
