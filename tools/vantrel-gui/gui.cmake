# The GTK 3 and WebKitGTK 4.1 shell, the embedded page and icons, and the vantrel-gui executable.
# All GTK and WebKit code lives in backend/src/shell/; nothing else includes it.

find_package(PkgConfig REQUIRED)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)

set(vemo_embed_script ${CMAKE_CURRENT_SOURCE_DIR}/embed_files.cmake)

# vemo_embed_files(<output .cpp> <function> <served path>=<file> ...): a generated source holding the
# files, regenerated when one of them changes.
function(vemo_embed_files output function)
  set(entries "")
  set(depends "")
  foreach(entry IN LISTS ARGN)
    string(FIND "${entry}" "=" eq)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${entry}" ${from} -1 source)
    list(APPEND depends ${source})
    list(APPEND entries ${entry})
  endforeach()
  # "|" keeps the list one argument through the command line.
  string(JOIN "|" entries_arg ${entries})
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} -DFUNCTION=${function} "-DFILES=${entries_arg}"
            -P ${vemo_embed_script}
    DEPENDS ${depends} ${vemo_embed_script}
    COMMENT "Embedding files for ${function}"
    VERBATIM)
endfunction()

set(vemo_icon_dir ${CMAKE_CURRENT_SOURCE_DIR}/icons)
vemo_embed_files(${CMAKE_CURRENT_BINARY_DIR}/embedded_icons.cpp app_icons
  /32x32.png=${vemo_icon_dir}/32x32.png
  /128x128.png=${vemo_icon_dir}/128x128.png
  /256x256.png=${vemo_icon_dir}/256x256.png)

file(GLOB shell_sources CONFIGURE_DEPENDS backend/src/shell/*.cpp)
add_library(vantrel_gui_shell STATIC ${shell_sources} ${CMAKE_CURRENT_BINARY_DIR}/embedded_icons.cpp)
target_include_directories(vantrel_gui_shell PUBLIC backend/src/shell backend/include)
target_link_libraries(vantrel_gui_shell
  PUBLIC vantrel_core vantrel_runtime nlohmann_json::nlohmann_json
  PRIVATE PkgConfig::GTK3 PkgConfig::WEBKIT)

set(vemo_page_dir ${CMAKE_CURRENT_SOURCE_DIR}/src)
vemo_embed_files(${CMAKE_CURRENT_BINARY_DIR}/embedded_page.cpp app_assets
  /index.html=${vemo_page_dir}/index.html
  /main.js=${vemo_page_dir}/main.js
  /styles.css=${vemo_page_dir}/styles.css)

add_executable(vantrel-gui backend/src/main.cpp ${CMAKE_CURRENT_BINARY_DIR}/embedded_page.cpp)
target_link_libraries(vantrel-gui PRIVATE vantrel_gui_backend vantrel_gui_shell)

include(GNUInstallDirs)
install(TARGETS vantrel-gui RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(size 32 128 256)
  install(FILES ${vemo_icon_dir}/${size}x${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
    RENAME vantrel-gui.png)
endforeach()
install(FILES ${vemo_icon_dir}/icon.ico DESTINATION ${CMAKE_INSTALL_DATADIR}/vantrel-gui)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/vantrel-gui.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

if(VEMO_BUILD_TESTS)
  # The shell's GTK-free parts and its GLib log bridge, and its queue fed by the back end's emitters.
  file(GLOB shell_tests CONFIGURE_DEPENDS backend/tests/shell/*.cpp)
  add_executable(vantrel_gui_shell_tests ${shell_tests})
  target_link_libraries(vantrel_gui_shell_tests PRIVATE vantrel_gui_shell vantrel_gui_backend vantrel_testing PkgConfig::GTK3
    GTest::gtest_main GTest::gmock)
  gtest_discover_tests(vantrel_gui_shell_tests DISCOVERY_TIMEOUT 60)

  # The real shell around a stand-in page and dispatcher, driven by the window tests.
  set(vemo_probe_dir ${CMAKE_CURRENT_SOURCE_DIR}/backend/tests/shell/probe)
  vemo_embed_files(${CMAKE_CURRENT_BINARY_DIR}/embedded_probe_page.cpp app_assets
    /index.html=${vemo_probe_dir}/index.html
    /main.js=${vemo_probe_dir}/main.js
    /styles.css=${vemo_probe_dir}/styles.css)
  add_executable(vantrel_gui_shell_probe ${vemo_probe_dir}/probe_main.cpp
    ${CMAKE_CURRENT_BINARY_DIR}/embedded_probe_page.cpp)
  target_link_libraries(vantrel_gui_shell_probe PRIVATE vantrel_gui_shell PkgConfig::GTK3)
endif()

if(VEMO_BUILD_BENCH)
  # The page's own files plus a small script that reports back to the benchmark; the page is the
  # real one with that script added after its own.
  set(vemo_bench_dir ${PROJECT_SOURCE_DIR}/bench/webview)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${vemo_page_dir}/index.html)
  file(READ ${vemo_page_dir}/index.html vemo_bench_page)
  string(REPLACE "<script src=\"main.js\"></script>"
                 "<script src=\"main.js\"></script>\n  <script src=\"bench.js\"></script>"
                 vemo_bench_page "${vemo_bench_page}")
  set(vemo_bench_index ${CMAKE_CURRENT_BINARY_DIR}/bench_page/index.html)
  set(vemo_bench_previous "")
  if(EXISTS ${vemo_bench_index})
    file(READ ${vemo_bench_index} vemo_bench_previous)
  endif()
  if(NOT vemo_bench_previous STREQUAL vemo_bench_page)
    file(WRITE ${vemo_bench_index} "${vemo_bench_page}")
  endif()
  vemo_embed_files(${CMAKE_CURRENT_BINARY_DIR}/embedded_bench_page.cpp app_assets
    /index.html=${vemo_bench_index}
    /main.js=${vemo_page_dir}/main.js
    /styles.css=${vemo_page_dir}/styles.css
    /bench.js=${vemo_bench_dir}/bench.js)
  add_executable(webview_trade_bench ${vemo_bench_dir}/webview_trade_bench.cpp
    ${CMAKE_CURRENT_BINARY_DIR}/embedded_bench_page.cpp)
  target_link_libraries(webview_trade_bench PRIVATE vantrel_gui_backend vantrel_gui_shell)
endif()
