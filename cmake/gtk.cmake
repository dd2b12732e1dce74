# The GTK3 + WebKitGTK 4.1 desktop shell. Its files (src/platform/gtk_*) stay
# out of brindlex_platform; they form an object library so that the shell's
# registration with choose_shell() is always linked into the programs that
# take it (the executable and test_gtk). Programs without it run headless.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)

file(GLOB brindlex_gtk_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/gtk_*.cpp)
add_library(brindlex_platform_gtk OBJECT ${brindlex_gtk_sources})
target_include_directories(brindlex_platform_gtk PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(brindlex_platform_gtk PUBLIC
  brindlex_platform PkgConfig::GTK3 PkgConfig::WEBKITGTK PkgConfig::APPINDICATOR PkgConfig::LIBNOTIFY)
target_link_libraries(brindlex PRIVATE brindlex_platform_gtk)

# The idle overlay's processor time against a blank page (bench/README.md).
if(BRINDLEX_BENCH)
  add_executable(brindlex-overlay-idle-bench ${PROJECT_SOURCE_DIR}/bench/overlay_idle_main.cpp)
  target_link_libraries(brindlex-overlay-idle-bench PRIVATE brindlex_platform_gtk brindlex_pages)
endif()

if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  file(GLOB brindlex_gtk_test_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/gtk/*.cpp)
  if(brindlex_gtk_test_sources)
    add_executable(test_gtk ${brindlex_gtk_test_sources})
    # Like the other test programs: light optimisation, line tables only.
    target_compile_options(test_gtk PRIVATE ${brindlex_test_compile_options})
    if(BRINDLEX_PCH)
      target_precompile_headers(test_gtk REUSE_FROM brindlex_test_pch)
    endif()
    # The X test extension moves and presses the pointer in the drag tests; the
    # program's desktop face (tray, windows) is tested on the real shell too.
    pkg_check_modules(XTST REQUIRED IMPORTED_TARGET xtst x11)
    target_link_libraries(test_gtk PRIVATE brindlex_platform_gtk brindlex_app brindlex_apptest brindlex_testsupport brindlex_testmain
      PkgConfig::BROTLI PkgConfig::XTST $<$<TARGET_EXISTS:brindlex_pages>:brindlex_pages>)
    add_dependencies(test_gtk brindlex)
    target_compile_definitions(test_gtk PRIVATE $<$<TARGET_EXISTS:brindlex_pages>:BRINDLEX_HAVE_PAGES=1>
      BRINDLEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    # GTK is initialised once per process: each entry is one process under a
    # virtual display and a private session bus. The desktop face runs the
    # program's whole setup step (its tray icon stays on the bus until the
    # process ends), so it has a process of its own; so do the tests that
    # start a window manager (openbox) on their display.
    find_program(XVFB_RUN xvfb-run)
    find_program(DBUS_RUN_SESSION dbus-run-session)
    foreach(entry IN ITEMS "gtk;-DesktopFace.*:*UnderAWindowManager.*:RecordingEndToEnd.*" "gtk_desktop_face;DesktopFace.*"
                           "gtk_window_manager;*UnderAWindowManager.*")
      list(GET entry 0 name)
      list(GET entry 1 filter)
      if(XVFB_RUN AND DBUS_RUN_SESSION)
        add_test(NAME ${name} COMMAND ${XVFB_RUN} -a -s "-screen 0 1280x1024x24" ${DBUS_RUN_SESSION} --
          $<TARGET_FILE:test_gtk> --gtest_filter=${filter})
      else()
        add_test(NAME ${name} COMMAND $<TARGET_FILE:test_gtk> --gtest_filter=${filter})
      endif()
      # GTK keeps what it writes of its own (the file dialogs' recent files)
      # in a data folder of the run, not in the user's.
      file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/test-data/${name})
      set_tests_properties(${name} PROPERTIES LABELS gtk TIMEOUT 300
        ENVIRONMENT "BRINDLEX_TEST_BINARY_DIR=${CMAKE_BINARY_DIR};XDG_DATA_HOME=${CMAKE_BINARY_DIR}/test-data/${name}")
    endforeach()
    # Recording pulls end to end with the capture helper program and the test
    # window of its tests (the game's stand-in): one virtual display for each
    # group, since every helper looks for the one game window on its display.
    # A test that checks a record's events runs first in its process: the
    # session buffers' run folder is made once a process, in the first test's
    # temporary home.
    if(TARGET brindlex-capture AND TARGET brindlex-capture-test-window)
      add_dependencies(test_gtk brindlex-capture brindlex-capture-test-window)
      target_compile_definitions(test_gtk PRIVATE BRINDLEX_CAPTURE_HELPER_DIR="$<TARGET_FILE_DIR:brindlex-capture>"
        CAPTURE_TEST_WINDOW="$<TARGET_FILE:brindlex-capture-test-window>")
      foreach(entry IN ITEMS "raid;RecordingEndToEnd.ARaid*"
                             "failures;RecordingEndToEnd.AHelperKilled*:RecordingEndToEnd.Quitting*"
                             "key;RecordingEndToEnd.AWholeKey*" "nothing;RecordingEndToEnd.Nothing*")
        list(GET entry 0 name)
        list(GET entry 1 filter)
        if(XVFB_RUN AND DBUS_RUN_SESSION)
          add_test(NAME gtk_recording_${name} COMMAND ${XVFB_RUN} -a -s "-screen 0 1920x1200x24" ${DBUS_RUN_SESSION} --
            $<TARGET_FILE:test_gtk> --gtest_filter=${filter})
        else()
          add_test(NAME gtk_recording_${name} COMMAND $<TARGET_FILE:test_gtk> --gtest_filter=${filter})
        endif()
        set_tests_properties(gtk_recording_${name} PROPERTIES LABELS gtk TIMEOUT 300
          ENVIRONMENT "BRINDLEX_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}")
      endforeach()
    endif()
  endif()
endif()
