# SPDX-License-Identifier: MIT
# Debian's hardening flags, taken from dpkg-buildflags with every feature on, as a
# Debian package build gets them: fortified libc calls, the stack protector and
# stack-clash and control-flow protection, relocations read-only and bound at start.
# Only the hardening flags are taken; optimisation and debug data stay the build
# type's. Fortify needs an optimising build; the sanitizers bring checks of their own.
option(COUNTER_HARDENING "Build with Debian's hardening flags (from dpkg-buildflags)" ON)
if(COUNTER_HARDENING AND NOT COUNTER_SANITIZE AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  find_program(COUNTER_DPKG_BUILDFLAGS dpkg-buildflags)
  if(COUNTER_DPKG_BUILDFLAGS)
    set(_hardening_compile)
    set(_hardening_link)
    foreach(_kind CPPFLAGS CXXFLAGS LDFLAGS)
      execute_process(
        COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                ${COUNTER_DPKG_BUILDFLAGS} --get ${_kind}
        OUTPUT_VARIABLE _flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
      separate_arguments(_flags UNIX_COMMAND "${_flags}")
      foreach(_flag IN LISTS _flags)
        if(_flag MATCHES "^-D_FORTIFY_SOURCE=|^-fstack-protector|^-fstack-clash-protection$|^-fcf-protection")
          list(APPEND _hardening_compile ${_flag})
        elseif(_flag MATCHES "^-Wl,-z,(relro|now)$")
          list(APPEND _hardening_link ${_flag})
        endif()
      endforeach()
    endforeach()
    list(REMOVE_DUPLICATES _hardening_compile)
    list(REMOVE_DUPLICATES _hardening_link)
    set(_optimising $<CONFIG:Release,RelWithDebInfo,MinSizeRel>)
    foreach(_flag IN LISTS _hardening_compile)
      if(_flag MATCHES "^-D_FORTIFY_SOURCE=")
        add_compile_options($<${_optimising}:${_flag}>)
      else()
        add_compile_options(${_flag})
      endif()
    endforeach()
    add_link_options(${_hardening_link})
    message(STATUS "Hardening: ${_hardening_compile} ${_hardening_link}")
  else()
    message(STATUS "Hardening: dpkg-buildflags not found, built without Debian's flags")
  endif()
endif()
