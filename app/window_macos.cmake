# The macOS application: Tunvera.app with a WKWebView window and the front-end in
# Contents/Resources/static. Included from app/CMakeLists.txt on Apple systems only.
add_executable(tunvera MACOSX_BUNDLE main.cpp window_cocoa.mm)
set_source_files_properties(window_cocoa.mm PROPERTIES COMPILE_OPTIONS "-fobjc-arc")
target_link_libraries(tunvera PRIVATE tunvera_app tunvera_version
  "-framework Cocoa" "-framework WebKit")
set_target_properties(tunvera PROPERTIES
  OUTPUT_NAME Tunvera
  MACOSX_BUNDLE_INFO_PLIST ${PROJECT_SOURCE_DIR}/packaging/macos/Info.plist.in
  MACOSX_BUNDLE_BUNDLE_NAME Tunvera
  MACOSX_BUNDLE_GUI_IDENTIFIER ${TUNVERA_APP_ID}
  MACOSX_BUNDLE_SHORT_VERSION_STRING ${PROJECT_VERSION}
  MACOSX_BUNDLE_BUNDLE_VERSION ${PROJECT_VERSION}
  MACOSX_BUNDLE_COPYRIGHT "GPL-3.0-or-later")
# The bundle carries its own copy of the front-end, refreshed on every build.
add_custom_command(TARGET tunvera POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E rm -rf $<TARGET_BUNDLE_CONTENT_DIR:tunvera>/Resources/static
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/static
    $<TARGET_BUNDLE_CONTENT_DIR:tunvera>/Resources/static
  VERBATIM)
