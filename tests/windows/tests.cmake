# The tests of the Windows build. ctest runs each through wine (CMAKE_CROSSCOMPILING_EMULATOR), on the
# headless desktop that scripts/test-windows starts, in one wine prefix per run. They all share that
# desktop and that prefix's clipboard, so they run one at a time.
function(add_windows_test NAME)
    cmake_parse_arguments(T "PRIVATE_NETWORK" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
    add_executable(${NAME} ${T_SOURCES})
    target_link_libraries(${NAME} PRIVATE ondel_core Qt5::Test ${T_LIBS})
    target_include_directories(${NAME} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support/lib)
    if(T_PRIVATE_NETWORK)
        # wine inside the network namespace: the Windows program sees only that namespace's addresses.
        add_test(NAME ${NAME} COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/support/scripts/in_private_network
            ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${NAME}>)
    else()
        add_test(NAME ${NAME} COMMAND ${NAME})
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    # QtTest on Windows logs to the debugger unless told otherwise; wine passes QT_* variables on only
    # with a WINE prefix.
    set_tests_properties(${NAME} PROPERTIES LABELS windows TIMEOUT ${T_TIMEOUT} RUN_SERIAL ON
        ENVIRONMENT "${ONDEL_WINE_TEST_ENV};ONDEL_TEST_DATA=${CMAKE_CURRENT_SOURCE_DIR}/data;ONDEL_BUILD_DIR=${CMAKE_BINARY_DIR};ONDEL_LINUX_BUILD_DIR=${ONDEL_LINUX_BUILD_DIR};WINEQT_FORCE_STDERR_LOGGING=1")
endfunction()

# The portable unit tests, built from the same sources as on Linux with the shared fixtures of
# support/. The speech service and the desktop tools they start are Linux programs, which wine runs as
# they are: the service comes from the Linux build.
set(ONDEL_LINUX_BUILD_DIR "${CMAKE_SOURCE_DIR}/build" CACHE PATH "The Linux build whose ondel-server the Windows tests start")
add_subdirectory(support)
# Qt's Korean texts beside the test programs, as beside ondel.exe in the deploy folder.
file(COPY "${ONDEL_QT_TRANSLATION}" DESTINATION "${CMAKE_CURRENT_BINARY_DIR}/translations")
add_windows_test(tst_config SOURCES tst_config.cpp LIBS ondel_testsupport)
add_windows_test(tst_history_manager SOURCES tst_history_manager.cpp LIBS ondel_testsupport)
add_windows_test(tst_kept_recordings SOURCES tst_kept_recordings.cpp LIBS ondel_testsupport)
add_windows_test(tst_http_client SOURCES tst_http_client.cpp LIBS ondel_testsupport)
add_windows_test(tst_stt_client SOURCES tst_stt_client.cpp LIBS ondel_testsupport PRIVATE_NETWORK)
add_windows_test(tst_audio_recorder SOURCES tst_audio_recorder.cpp LIBS ondel_testsupport)
add_windows_test(tst_ui_popup SOURCES tst_ui_popup.cpp LIBS ondel_testsupport)
add_dependencies(tst_ui_popup ondel_focus_target)
add_windows_test(tst_login_dialog SOURCES tst_login_dialog.cpp LIBS ondel_testsupport)
add_windows_test(tst_ui_settings SOURCES tst_ui_settings.cpp LIBS ondel_testsupport)

add_windows_test(tst_hotkey_chord SOURCES tst_hotkey_chord.cpp LIBS ondel_testsupport)
# The low-level keyboard hook, driven by xdotool and SendInput into the test's own focused window and
# into a Win32 edit control of another program.
add_windows_test(tst_win_hotkey_hook SOURCES tst_win_hotkey_hook.cpp contract/hotkey_hook_contract.h
    contract/hotkey_hook_contract.cpp LIBS ondel_testsupport)

# A plain Win32 window to paste into, started by the paste tests (and the end-to-end test) under wine.
# Linked statically: it runs without any DLL beside it.
add_executable(ondel_win_paste_target support/programs/win_paste_target.cpp)
target_link_libraries(ondel_win_paste_target PRIVATE user32)
target_link_options(ondel_win_paste_target PRIVATE -municode -static)
add_windows_test(tst_win_desktop_input SOURCES tst_win_desktop_input.cpp contract/desktop_input_contract.h
    contract/desktop_input_contract.cpp LIBS ondel_testsupport)
add_dependencies(tst_win_desktop_input ondel_win_paste_target)
add_dependencies(tst_win_hotkey_hook ondel_win_paste_target)
# Whether the paste's keys would reach the focused window, from the processes' access tokens.
add_windows_test(tst_win_elevation SOURCES tst_win_elevation.cpp)

# The installer, installed, started and uninstalled silently in a wine prefix of its own. It tests the
# package that the ondel_package target made (scripts/test-windows builds it before ctest runs).
add_test(NAME windows_installer COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/test_installer.sh
    ${ONDEL_INSTALLER} ${ONDEL_PACKAGE_DIR}/Ondel ${PROJECT_VERSION})
set_tests_properties(windows_installer PROPERTIES LABELS windows TIMEOUT 600 RUN_SERIAL ON
    ENVIRONMENT "${ONDEL_WINE_TEST_ENV}")

# The whole Windows program under wine, driven from outside by the Linux end-to-end test: the real
# speech service, the real-time PulseAudio microphone, the chord through the X server, a Win32 edit
# control as the other application. It runs the deploy folder that the ondel_package target made.
add_test(NAME tst_end_to_end_windows COMMAND ${ONDEL_LINUX_BUILD_DIR}/tests/tst_end_to_end)
set_tests_properties(tst_end_to_end_windows PROPERTIES LABELS windows TIMEOUT 600 RUN_SERIAL ON
    ENVIRONMENT "${ONDEL_WINE_TEST_ENV};ONDEL_TEST_DATA=${CMAKE_CURRENT_SOURCE_DIR}/data;ONDEL_BUILD_DIR=${ONDEL_LINUX_BUILD_DIR};ONDEL_WINE_EXEC=${CMAKE_SOURCE_DIR}/scripts/wine-exec;ONDEL_E2E_WINDOWS_APP=${ONDEL_PACKAGE_DIR}/Ondel;ONDEL_E2E_WINDOWS_TARGET=$<TARGET_FILE:ondel_win_paste_target>")

# A new user's first session: the installer in a clean prefix of the test's own, the installed program
# started with no service running, registration and login through its dialog, a dictation into a Win32
# edit control, quit, and the next start. Driven from Linux like the test above.
add_test(NAME tst_windows_first_run COMMAND ${ONDEL_LINUX_BUILD_DIR}/tests/tst_windows_first_run)
set_tests_properties(tst_windows_first_run PROPERTIES LABELS windows TIMEOUT 900 RUN_SERIAL ON
    ENVIRONMENT "ONDEL_TEST_DATA=${CMAKE_CURRENT_SOURCE_DIR}/data;ONDEL_BUILD_DIR=${ONDEL_LINUX_BUILD_DIR};ONDEL_INSTALLER=${ONDEL_INSTALLER};ONDEL_E2E_WINDOWS_TARGET=$<TARGET_FILE:ondel_win_paste_target>")

# The speech service's Windows side of files and options, in-process.
add_windows_test(tst_server_windows_files SOURCES server/tst_server_windows_files.cpp LIBS ondel_server_core)

# The speech service's Windows build, ondel-server.exe, under wine, driven by the Linux build's tests of
# its API: ServerProcess starts it through wine-exec when ONDEL_SERVER_EXE names it, and stops it by
# closing its input (--until-stdin-closes). Of the limits, the cases that are not about Linux itself
# (file modes, users, signals).
set(ONDEL_SERVER_WINE_ENV "${ONDEL_WINE_TEST_ENV}" "ONDEL_TEST_DATA=${CMAKE_CURRENT_SOURCE_DIR}/data"
    "ONDEL_BUILD_DIR=${ONDEL_LINUX_BUILD_DIR}" "ONDEL_WINE_EXEC=${CMAKE_SOURCE_DIR}/scripts/wine-exec"
    "ONDEL_SERVER_EXE=$<TARGET_FILE:ondel-server>" "QT_QPA_PLATFORM=offscreen")
add_test(NAME tst_server_api_windows COMMAND ${ONDEL_LINUX_BUILD_DIR}/tests/server/tst_server_api)
add_test(NAME tst_server_limits_windows COMMAND ${ONDEL_LINUX_BUILD_DIR}/tests/server/tst_server_limits
    refused_before_the_body_is_read slow_clients_do_not_stop_the_service heads_read_otherwise_hold_no_worker
    malformed_lengths_end_the_connection continue_only_after_the_checks recognition_queue_bounds_the_work
    recording_length_follows_the_plan unserved_choices_answer_403 login_guessing_is_slowed
    registration_refuses registration_is_all_or_nothing tokens_end
    verification_links_work_once_and_stale_accounts_go range_is_ignored log_escapes_what_clients_send
    second_instance_on_the_same_port_fails)
set_tests_properties(tst_server_api_windows tst_server_limits_windows PROPERTIES LABELS windows TIMEOUT 900
    RUN_SERIAL ON ENVIRONMENT "${ONDEL_SERVER_WINE_ENV}")
