# SPDX-License-Identifier: MIT
# 32-bit Windows through Debian's MinGW-w64 cross compiler, the POSIX-threads
# variant (std::thread and std::mutex need it). Programs run here under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(COUNTER_MINGW_TRIPLET i686-w64-mingw32)

set(CMAKE_C_COMPILER ${COUNTER_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${COUNTER_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${COUNTER_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${COUNTER_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler's runtime goes into every program and library, so they need nothing
# beside them on a clean Windows.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
