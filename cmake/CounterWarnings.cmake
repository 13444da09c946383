# SPDX-License-Identifier: MIT
# One place for the warning set, so every target of the project speaks the same dialect.
function(counter_warnings target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE
      -Wall -Wextra -Wpedantic -Wshadow -Wcast-qual -Wformat=2
      -Wimplicit-fallthrough -Wnon-virtual-dtor -Wmissing-declarations)
    if(COUNTER_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endif()
endfunction()
