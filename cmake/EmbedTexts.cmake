# SPDX-License-Identifier: MIT
# Build-time script: turns the stored interface texts (UTF-16LE files with one
# U+0000) into a C++ resource table keyed by type "SCSTRING" and integer id, so
# the texts live in the program image and are handed out in place.
# Inputs: TEXT_DIR, FIRST_ID, LAST_ID, OUTPUT.
set(body "")
set(table "")
foreach(id RANGE ${FIRST_ID} ${LAST_ID})
  set(file "${TEXT_DIR}/${id}.scstring")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "missing interface text ${file}")
  endif()
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR odd "${hexlen} % 4")
  if(hexlen EQUAL 0 OR NOT odd EQUAL 0)
    message(FATAL_ERROR "${file} is not a whole number of UTF-16 code units")
  endif()
  if(NOT hex MATCHES "0000$")
    message(FATAL_ERROR "${file} does not end with U+0000")
  endif()
  string(REGEX REPLACE "(..)(..)" "0x\\2\\1," units "${hex}")
  math(EXPR count "${hexlen} / 4 - 1")
  string(APPEND body "alignas(char16_t) const char16_t kText${id}[] = {${units}};\n")
  string(APPEND table "    {\"SCSTRING\", ${id}, kText${id}, ${count}},\n")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated from res/texts by cmake/EmbedTexts.cmake; do not edit.
#include \"ResourceTable.h\"

namespace counter {
namespace {
${body}
constexpr ResourceEntry kEntries[] = {
${table}};
}  // namespace

std::span<const ResourceEntry> ResourceEntries() { return kEntries; }
}  // namespace counter
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
