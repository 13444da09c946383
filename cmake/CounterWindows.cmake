# SPDX-License-Identifier: MIT
# The 32-bit Windows build (cmake/mingw-w64-i686.cmake): the libraries carry the
# vendor's file names, header-only and source-only dependencies come from the
# Debian packages of the build machine, and the programs run under Wine in a
# prefix of the build tree, headless.
set(CMAKE_SHARED_LIBRARY_PREFIX "")
set(CMAKE_IMPORT_LIBRARY_PREFIX "")
# Everything that runs lands in bin/, beside the two libraries it loads.
set(COUNTER_TEST_RUNTIME_DIR ${CMAKE_BINARY_DIR}/bin)

set(_windows_packages ${CMAKE_BINARY_DIR}/windows-packages)

# CLI11 is header-only: its headers serve the cross compiler as they are. Only the
# CLI folder is put on the include path, never the build machine's /usr/include.
if(EXISTS /usr/include/CLI/CLI.hpp)
  file(MAKE_DIRECTORY ${_windows_packages}/include)
  file(CREATE_LINK /usr/include/CLI ${_windows_packages}/include/CLI SYMBOLIC)
  file(WRITE ${_windows_packages}/CLI11/CLI11Config.cmake
"if(NOT TARGET CLI11::CLI11)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  set_target_properties(CLI11::CLI11 PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES \"${_windows_packages}/include\")
endif()
")
  set(CLI11_DIR ${_windows_packages}/CLI11 CACHE PATH "CLI11 for the Windows build" FORCE)
endif()

# nlohmann-json is header-only too, and comes the same way: its own folder alone.
if(EXISTS /usr/include/nlohmann/json.hpp)
  file(MAKE_DIRECTORY ${_windows_packages}/include)
  file(CREATE_LINK /usr/include/nlohmann ${_windows_packages}/include/nlohmann SYMBOLIC)
  file(WRITE ${_windows_packages}/nlohmann_json/nlohmann_jsonConfig.cmake
"if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES \"${_windows_packages}/include\")
endif()
")
  set(nlohmann_json_DIR ${_windows_packages}/nlohmann_json
      CACHE PATH "nlohmann-json for the Windows build" FORCE)
endif()

# GoogleTest from Debian's source package, built with the cross compiler.
if(COUNTER_BUILD_TESTS)
  set(COUNTER_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian: googletest)")
  if(NOT EXISTS ${COUNTER_GTEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "No GoogleTest sources in ${COUNTER_GTEST_SOURCE}: apt-get install googletest")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${COUNTER_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  file(WRITE ${_windows_packages}/GTest/GTestConfig.cmake "# GTest:: targets come from the source build\n")
  set(GTest_DIR ${_windows_packages}/GTest CACHE PATH "GoogleTest for the Windows build" FORCE)
endif()

# Wine: the programs find the libraries beside them; the prefix lives in the build
# tree and is made once; no display is used.
set(COUNTER_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
find_program(COUNTER_WINE_PROGRAM wine)
find_program(COUNTER_WINEBOOT_PROGRAM wineboot)
find_program(COUNTER_WINESERVER_PROGRAM wineserver)
if(COUNTER_WINE_PROGRAM AND COUNTER_WINEBOOT_PROGRAM AND COUNTER_WINESERVER_PROGRAM)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${CMAKE_BINARY_DIR}/wine-run @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
endif()

# The simulated counter serves a pseudo-terminal, so the Windows programs' tests
# reach it as the build machine's own program, mapped to a COM port by Wine; the
# build machine's counterctl is the reference the Windows one must match. Unless
# COUNTER_HOST_BIN names a folder with both (a Linux build's bin/), they are built
# here with the build machine's compiler.
set(COUNTER_HOST_BIN "" CACHE PATH "Folder with counter-sim and counterctl of the build machine (built here when empty)")
if(COUNTER_BUILD_TESTS)
  if(COUNTER_HOST_BIN)
    add_custom_target(counter-sim)
  else()
    include(ExternalProject)
    set(COUNTER_HOST_BIN ${CMAKE_BINARY_DIR}/host/bin)
    ExternalProject_Add(counter-host-programs
      SOURCE_DIR ${PROJECT_SOURCE_DIR}
      BINARY_DIR ${CMAKE_BINARY_DIR}/host
      CMAKE_ARGS -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=cc -DCMAKE_CXX_COMPILER=c++
                 -DCOUNTER_BUILD_GUI=OFF -DCOUNTER_BUILD_TESTS=OFF -DCOUNTER_BUILD_BENCHMARKS=OFF
                 -DCOUNTER_PACKAGING=OFF -DCOUNTER_WERROR=ON
      BUILD_COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR}/host --target counter-sim counterctl
      BUILD_ALWAYS ON
      INSTALL_COMMAND ""
      BUILD_BYPRODUCTS ${COUNTER_HOST_BIN}/counter-sim ${COUNTER_HOST_BIN}/counterctl)
    add_custom_target(counter-sim DEPENDS counter-host-programs)
  endif()
endif()
