# SPDX-License-Identifier: MIT
# Makes one manual page from a program's --help with help2man, so
# the page cannot drift from the program. Run with cmake -P and:
#   PROGRAM   the built program
#   VERSION   its version, for the page's footer (the program's own --version is
#             tested where it is installed)
#   NAME      the one-line description of the NAME section
#   INCLUDE   the help2man include file with the sections --help does not carry
#   OUTPUT    the page to write, gzip-compressed (NAME.1.gz)
#   HELP2MAN, GZIP  the tools
#   COMMANDS  ON for a program with subcommands: their --help goes into a COMMANDS
#             section, so options and exit statuses of each command are in the page
#   PART, PART_PROGRAM  optional: the line @PART@ of INCLUDE becomes what
#             PART_PROGRAM prints, a part of the page that the program's own code
#             writes (counterctl's unit record keys)
# The footer paragraph "Exit status:" of --help becomes the EXIT STATUS section.
cmake_minimum_required(VERSION 3.25)

foreach(var PROGRAM VERSION NAME INCLUDE OUTPUT HELP2MAN GZIP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "ManPage.cmake: ${var} is not set")
  endif()
endforeach()

# A GUI program answers --help without a display; a sanitizer build must not fail
# the page over a leak report at exit. A program that ignores --help would
# otherwise hang the build.
set(ENV{QT_QPA_PLATFORM} offscreen)
set(ENV{ASAN_OPTIONS} detect_leaks=0)
set(_timeout 10)

# Help text as verbatim roff: no line may start a request, backslashes stay
# literal and hyphens are hyphens.
function(roff_verbatim text out_var)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# Run by name from PATH, so that a usage line built from argv[0] shows the name
# and not the build tree.
get_filename_component(_program_name "${PROGRAM}" NAME)
get_filename_component(_program_dir "${PROGRAM}" DIRECTORY)
set(ENV{PATH} "${_program_dir}:$ENV{PATH}")
get_filename_component(_work "${OUTPUT}" DIRECTORY)

execute_process(COMMAND "${_program_name}" --help OUTPUT_VARIABLE _help RESULT_VARIABLE _rc
                TIMEOUT ${_timeout})
if(NOT _rc EQUAL 0)
  if(COMMANDS)
    message(FATAL_ERROR "${PROGRAM} --help failed: ${_rc}")
  endif()
  # A program without --help still gets a page from the include file, so the
  # build goes on; the installed-tree test reports the page as lacking options.
  message(WARNING "${PROGRAM} does not answer --help (${_rc}): its manual page has no options")
  set(_stub_dir "${_work}/stub-${_program_name}")
  file(MAKE_DIRECTORY "${_stub_dir}")
  file(WRITE "${_stub_dir}/${_program_name}" "#!/bin/sh\necho 'Usage: ${_program_name}'\n")
  file(CHMOD "${_stub_dir}/${_program_name}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  set(ENV{PATH} "${_stub_dir}:$ENV{PATH}")
endif()

set(_include "${INCLUDE}")
if(DEFINED PART)
  execute_process(COMMAND "${PART_PROGRAM}" OUTPUT_VARIABLE _part RESULT_VARIABLE _rc
                  TIMEOUT ${_timeout})
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${PART_PROGRAM} failed: ${_rc}")
  endif()
  file(READ "${INCLUDE}" _include_text)
  string(FIND "${_include_text}" "\n@${PART}@\n" _part_at)
  if(_part_at EQUAL -1)
    message(FATAL_ERROR "${INCLUDE} has no line @${PART}@")
  endif()
  string(REPLACE "\n@${PART}@\n" "\n${_part}" _include_text "${_include_text}")
  set(_include "${_work}/${_program_name}.h2m")
  file(WRITE "${_include}" "${_include_text}")
endif()

set(_commands_roff "")
if(COMMANDS)
  # The command names are the first words of the indented lines after "Subcommands:".
  string(REGEX MATCH "\nSubcommands:\n(  [^\n]*\n)+" _list "${_help}")
  string(REGEX MATCHALL "\n  [a-z][a-z0-9-]*" _names "${_list}")
  foreach(_entry IN LISTS _names)
    string(STRIP "${_entry}" _name)
    execute_process(COMMAND "${_program_name}" ${_name} --help OUTPUT_VARIABLE _sub_help
                    RESULT_VARIABLE _rc TIMEOUT ${_timeout})
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "${PROGRAM} ${_name} --help failed: ${_rc}")
    endif()
    string(STRIP "${_sub_help}" _sub_help)
    roff_verbatim("${_sub_help}" _sub_help)
    string(APPEND _commands_roff ".SS \"${_program_name} ${_name}\"\n.nf\n${_sub_help}\n.fi\n")
  endforeach()
  if(_commands_roff STREQUAL "")
    message(FATAL_ERROR "${PROGRAM} --help lists no subcommands")
  endif()
endif()

set(_page "${_work}/${_program_name}.1")
execute_process(
  COMMAND "${HELP2MAN}" --no-info "--name=${NAME}" "--include=${_include}"
          "--version-string=${VERSION}" "--output=${_page}" "${_program_name}"
  RESULT_VARIABLE _rc TIMEOUT ${_timeout})
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "help2man failed on ${PROGRAM}: ${_rc}")
endif()

file(READ "${_page}" _roff)
string(FIND "${_roff}" ".SS \"Exit status:\"" _exit_at)
if(COMMANDS)
  if(_exit_at EQUAL -1)
    message(FATAL_ERROR "${PROGRAM} --help has no \"Exit status:\" paragraph")
  endif()
  # The list of commands heads the COMMANDS section; each command's own help
  # follows it, before the exit statuses.
  string(REPLACE ".SS \"Subcommands:\"" ".SH COMMANDS" _roff "${_roff}")
  string(REPLACE ".SS \"Exit status:\"" "${_commands_roff}.SH \"EXIT STATUS\"" _roff "${_roff}")
else()
  string(REPLACE ".SS \"Exit status:\"" ".SH \"EXIT STATUS\"" _roff "${_roff}")
endif()
file(WRITE "${_page}" "${_roff}")

# -n leaves the name and time out of the gzip header, so the page is reproducible.
execute_process(COMMAND "${GZIP}" -9 -n -c "${_page}" OUTPUT_FILE "${OUTPUT}" RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${_page}")
endif()
