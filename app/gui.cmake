# SPDX-License-Identifier: MIT
# The desktop application counter-updater. Each page is a library of its own over
# its mode's Qt-free core; the shell (application object, main window, About box)
# links both pages; the executable is a thin main. Tests link the libraries.
find_package(Qt6 REQUIRED COMPONENTS Widgets)

set(_online ${PROJECT_SOURCE_DIR}/online)
set(_download ${PROJECT_SOURCE_DIR}/download)
set(_res ${PROJECT_SOURCE_DIR}/res)

# What both pages share: the message-box seam and the texts as QStrings.
add_library(counter_gui_common STATIC MessageSeam.cpp MessageSeam.h UiTexts.h)
target_include_directories(counter_gui_common PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(counter_gui_common PUBLIC Qt6::Widgets counter_texts)
counter_warnings(counter_gui_common)

add_library(counter_online_page STATIC
  ${_online}/OnlinePage.cpp ${_online}/OnlinePage.h ${_online}/OnlinePage.ui)
set_target_properties(counter_online_page PROPERTIES AUTOMOC ON AUTOUIC ON)
target_include_directories(counter_online_page PUBLIC ${_online})
target_link_libraries(counter_online_page PUBLIC counter_gui_common counter_online_link)
counter_warnings(counter_online_page)

add_library(counter_download_page STATIC
  ${_download}/DownloadPage.cpp ${_download}/DownloadPage.h ${_download}/DownloadPage.ui
  ${_res}/download-texts.qrc)
set_target_properties(counter_download_page PROPERTIES AUTOMOC ON AUTOUIC ON AUTORCC ON)
target_include_directories(counter_download_page PUBLIC ${_download})
target_link_libraries(counter_download_page PUBLIC counter_gui_common counter_download_update)
counter_warnings(counter_download_page)

add_library(counter_app_shell STATIC
  UpdaterApp.cpp UpdaterApp.h
  MainDialog.cpp MainDialog.h MainDialog.ui
  AboutDialog.cpp AboutDialog.h AboutDialog.ui
  ${_res}/counter-updater.qrc)
set_target_properties(counter_app_shell PROPERTIES AUTOMOC ON AUTOUIC ON AUTORCC ON)
target_link_libraries(counter_app_shell PUBLIC counter_online_page counter_download_page)
counter_warnings(counter_app_shell)

add_executable(counter-updater main.cpp)
target_link_libraries(counter-updater PRIVATE counter_app_shell)
counter_warnings(counter-updater)
install(TARGETS counter-updater RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Redraws the banner and the icons into res/ (not part of the build):
#   cmake --build <build> --target counter_make_artwork
#   <build>/bin/counter_make_artwork res
add_executable(counter_make_artwork EXCLUDE_FROM_ALL ${_res}/artwork/MakeArtwork.cpp)
target_link_libraries(counter_make_artwork PRIVATE Qt6::Gui)
counter_warnings(counter_make_artwork)
