# The tests of the Windows build. ctest runs each through wine (CMAKE_CROSSCOMPILING_EMULATOR), on the
# headless desktop that scripts/test-windows starts, in one wine prefix per run. They all share that
# desktop and that prefix's clipboard, so they run one at a time.
function(add_windows_test NAME)
    cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
    add_executable(${NAME} ${T_SOURCES})
    target_link_libraries(${NAME} PRIVATE ondel_core Qt5::Test ${T_LIBS})
    target_include_directories(${NAME} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
    add_test(NAME ${NAME} COMMAND ${NAME})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    set_tests_properties(${NAME} PROPERTIES LABELS windows TIMEOUT ${T_TIMEOUT} RUN_SERIAL ON
        ENVIRONMENT "${ONDEL_WINE_TEST_ENV};ONDEL_TEST_DATA=${CMAKE_CURRENT_SOURCE_DIR}/data;ONDEL_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

add_windows_test(tst_hotkey_chord SOURCES tst_hotkey_chord.cpp)
# The low-level keyboard hook, driven by xdotool and SendInput into the test's own focused window.
add_windows_test(tst_win_hotkey_hook SOURCES tst_win_hotkey_hook.cpp)
