# Windows (mingw-w64 cross build): the SDK provides Qt, PortAudio and libcurl as CMake packages; the
# header-only libraries come from the build host.
enable_language(RC)
find_package(portaudio CONFIG REQUIRED)
find_package(CURL CONFIG REQUIRED)

add_library(ondel_portaudio INTERFACE)
target_link_libraries(ondel_portaudio INTERFACE portaudio)

# nlohmann/json and cpp-httplib are header-only: the host's copies serve the cross build too. Only their
# own folder is put on the include path, never the host's /usr/include as a whole.
set(ONDEL_HOST_INCLUDE_DIR "/usr/include" CACHE PATH "Where the host keeps nlohmann/json.hpp and httplib.h")
set(ONDEL_HOST_HEADERS "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${ONDEL_HOST_HEADERS}")
if(NOT EXISTS "${ONDEL_HOST_INCLUDE_DIR}/nlohmann/json.hpp")
    message(FATAL_ERROR "nlohmann/json.hpp not found under ${ONDEL_HOST_INCLUDE_DIR} (Debian: nlohmann-json3-dev)")
endif()
file(CREATE_LINK "${ONDEL_HOST_INCLUDE_DIR}/nlohmann" "${ONDEL_HOST_HEADERS}/nlohmann" SYMBOLIC)
if(EXISTS "${ONDEL_HOST_INCLUDE_DIR}/httplib.h")
    file(CREATE_LINK "${ONDEL_HOST_INCLUDE_DIR}/httplib.h" "${ONDEL_HOST_HEADERS}/httplib.h" SYMBOLIC)
endif()
add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE "${ONDEL_HOST_HEADERS}")
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)

# Windows 8 APIs (clipboard sequence, message-only windows and the low-level hook need far less); UTF-16
# Win32 calls throughout.
add_compile_definitions(_WIN32_WINNT=0x0602 WINVER=0x0602 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)

# The compiler's runtime DLLs that every program needs beside it.
set(ONDEL_MINGW_RUNTIME_DLLS "")
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
        OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(path "${path}" REALPATH)
    if(NOT EXISTS "${path}")
        message(FATAL_ERROR "${dll} of the compiler not found")
    endif()
    list(APPEND ONDEL_MINGW_RUNTIME_DLLS "${path}")
endforeach()

# The SDK folder (scripts/build-windows passes it; otherwise learned from where Qt was found).
if(NOT ONDEL_WINSDK)
    get_filename_component(ONDEL_WINSDK "${Qt5_DIR}/../../../.." ABSOLUTE)
endif()
set(ONDEL_WINSDK "${ONDEL_WINSDK}" CACHE PATH "The Windows SDK folder (qt5/, portaudio/, curl/)")

# Tests run under wine: ctest starts every test program through scripts/wine-exec, which finds the
# DLLs in the SDK and the compiler's folders.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_SOURCE_DIR}/scripts/wine-exec")
set(ONDEL_MINGW_DLL_DIRS "")
foreach(path IN LISTS ONDEL_MINGW_RUNTIME_DLLS)
    get_filename_component(dir "${path}" DIRECTORY)
    list(APPEND ONDEL_MINGW_DLL_DIRS "${dir}")
endforeach()
list(REMOVE_DUPLICATES ONDEL_MINGW_DLL_DIRS)
string(REPLACE ";" "\\;" ONDEL_MINGW_DLL_DIRS_ESCAPED "${ONDEL_MINGW_DLL_DIRS}")
set(ONDEL_WINE_TEST_ENV "ONDEL_WINSDK_DIR=${ONDEL_WINSDK}" "ONDEL_MINGW_DLL_DIRS=${ONDEL_MINGW_DLL_DIRS_ESCAPED}")
