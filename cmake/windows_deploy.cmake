# The Windows deploy folder: ondel.exe with every DLL and Qt plugin it loads, the speech service
# ondel-server.exe with its English model, stripped, and the licences of what it ships.
# `cmake --install <build> --prefix <folder>` fills any folder; the ondel_package target makes
# package/Ondel, the zip and the installer from it.
#
# What ondel.exe and those DLLs import (x86_64-w64-mingw32-objdump -p), beside Windows' own DLLs:
#   ondel.exe      Qt5Core Qt5Gui Qt5Widgets Qt5Network libcurl libportaudio + the three compiler DLLs
#   Qt5*.dll, the two plugins   Qt5Core Qt5Gui Qt5Widgets + libstdc++ libgcc_s_seh libwinpthread
#   libcurl, libportaudio       Windows DLLs only
#   ondel-server.exe            libcurl (for models pull) + Windows DLLs (every other library linked statically)
# At run time Qt loads the platform plugin and the style from platforms/ and styles/ beside the exe,
# so no qt.conf is needed. The tray icons are painted in code: no image format plugin is loaded.

set(ONDEL_DEPLOY_DLLS
    $<TARGET_FILE:Qt5::Core> $<TARGET_FILE:Qt5::Gui> $<TARGET_FILE:Qt5::Widgets> $<TARGET_FILE:Qt5::Network>
    $<TARGET_FILE:portaudio> $<TARGET_FILE:CURL::libcurl>
    ${ONDEL_MINGW_RUNTIME_DLLS})
# The plugins' CMake targets of the SDK carry no file locations: they are found beside Qt's bin/.
get_target_property(qt_core_dll Qt5::Core LOCATION)
get_filename_component(qt_plugins_dir "${qt_core_dll}/../../plugins" ABSOLUTE)
set(ONDEL_DEPLOY_PLUGINS platforms/qwindows.dll styles/qwindowsvistastyle.dll)
foreach(plugin IN LISTS ONDEL_DEPLOY_PLUGINS)
    if(NOT EXISTS "${qt_plugins_dir}/${plugin}")
        message(FATAL_ERROR "The Qt plugin ${plugin} is not in ${qt_plugins_dir}")
    endif()
endforeach()

# Qt's Korean texts of its standard buttons. The SDK carries no translations; a .qm file is the same
# on every system, so Debian's (package qttranslations5-l10n) serves.
set(ONDEL_QT_TRANSLATION "/usr/share/qt5/translations/qtbase_ko.qm" CACHE FILEPATH
    "Qt's Korean translation shipped in translations/ of the Windows program")
if(NOT EXISTS "${ONDEL_QT_TRANSLATION}")
    message(FATAL_ERROR "Qt's Korean translation ${ONDEL_QT_TRANSLATION} is missing (Debian: qttranslations5-l10n)")
endif()

# The speech service that ondel.exe starts when its server address is this machine. It is linked
# statically but for libcurl, which ondel.exe ships beside it. By default it loads pocketsphinx's English model from
# pocketsphinx\en-us beside it: the acoustic model folder, the language model and the dictionary of
# Debian's pocketsphinx-en-us (data only, the same on every system; the phone language model is not used).
set(ONDEL_POCKETSPHINX_MODEL "/usr/share/pocketsphinx/model/en-us" CACHE PATH
    "pocketsphinx's English model shipped in pocketsphinx/en-us of the Windows program")
foreach(part en-us/mdef en-us.lm.bin cmudict-en-us.dict)
    if(NOT EXISTS "${ONDEL_POCKETSPHINX_MODEL}/${part}")
        message(FATAL_ERROR "pocketsphinx's English model is incomplete: ${ONDEL_POCKETSPHINX_MODEL}/${part} "
            "is missing (Debian: pocketsphinx-en-us)")
    endif()
endforeach()

install(TARGETS ondel ondel-server RUNTIME DESTINATION .)
install(DIRECTORY "${ONDEL_POCKETSPHINX_MODEL}/en-us" DESTINATION pocketsphinx/en-us)
install(FILES "${ONDEL_POCKETSPHINX_MODEL}/en-us.lm.bin" "${ONDEL_POCKETSPHINX_MODEL}/cmudict-en-us.dict"
    DESTINATION pocketsphinx/en-us)
install(FILES "${ONDEL_QT_TRANSLATION}" DESTINATION translations)
install(FILES ${ONDEL_DEPLOY_DLLS} DESTINATION .)
set(binaries ondel.exe ondel-server.exe)
foreach(dll IN LISTS ONDEL_DEPLOY_DLLS)
    if(dll MATCHES "^\\$<TARGET_FILE:(.*)>$")
        list(APPEND binaries "$<TARGET_FILE_NAME:${CMAKE_MATCH_1}>")
    else()
        get_filename_component(name "${dll}" NAME)
        list(APPEND binaries "${name}")
    endif()
endforeach()
foreach(plugin IN LISTS ONDEL_DEPLOY_PLUGINS)
    get_filename_component(dir "${plugin}" DIRECTORY)
    install(FILES "${qt_plugins_dir}/${plugin}" DESTINATION ${dir})
    list(APPEND binaries "${plugin}")
endforeach()

# The compiler's libstdc++ alone carries 20 MB of symbols. Only the files installed here are stripped,
# whatever else the target folder holds.
install(CODE "
    foreach(binary ${binaries})
        set(file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${binary}\")
        execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded \"\${file}\" RESULT_VARIABLE code)
        if(code)
            message(FATAL_ERROR \"stripping \${binary} failed\")
        endif()
    endforeach()
")

# Licences of the shipped libraries: PortAudio's comes with the SDK, curl's is kept in the source tree,
# Qt's LGPL and the compiler runtime's notices come from the Debian build host.
set(licenses_dir "${CMAKE_SOURCE_DIR}/packaging/windows/licenses")
install(FILES "${licenses_dir}/README.txt" "${licenses_dir}/curl.txt" DESTINATION licenses)
install(FILES "${ONDEL_WINSDK}/portaudio/share/doc/portaudio/LICENSE.txt" DESTINATION licenses
    RENAME portaudio.txt OPTIONAL)
foreach(pair "LGPL-3;/usr/share/common-licenses/LGPL-3" "GPL-3;/usr/share/common-licenses/GPL-3"
        "gcc-runtime;/usr/share/doc/gcc-mingw-w64-x86-64-posix-runtime/copyright"
        "mingw-w64;/usr/share/doc/mingw-w64-common/copyright")
    list(GET pair 0 name)
    list(GET pair 1 path)
    if(EXISTS "${path}")
        install(FILES "${path}" DESTINATION licenses RENAME "${name}.txt")
    endif()
endforeach()
# What ondel-server.exe links statically and the model it loads. The add-on's libraries were built from
# Debian's source packages (whisper.cpp from its release, whose licence is kept in the source tree), so
# Debian's copyright files of the same packages describe them. They are required: the service is not
# shipped without them.
install(FILES "${licenses_dir}/whisper.cpp.txt" DESTINATION licenses)
foreach(pair "sqlite;libsqlite3-dev" "libsodium;libsodium-dev" "sphinxbase;libsphinxbase-dev"
        "pocketsphinx;libpocketsphinx-dev" "cpp-httplib;libcpp-httplib-dev" "nlohmann-json;nlohmann-json3-dev"
        "pocketsphinx-en-us;pocketsphinx-en-us")
    list(GET pair 0 name)
    list(GET pair 1 package)
    set(path "/usr/share/doc/${package}/copyright")
    if(NOT EXISTS "${path}")
        message(FATAL_ERROR "The licence of ${name}, ${path}, is missing (Debian: ${package})")
    endif()
    install(FILES "${path}" DESTINATION licenses RENAME "${name}.txt")
endforeach()
install(FILES "${CMAKE_SOURCE_DIR}/packaging/windows/README.txt" DESTINATION .)

# package/Ondel (made afresh each time), package/ondel-<version>-windows-x64.zip and the installer
# package/ondel-<version>-setup.exe, built with NSIS (Debian: nsis).
find_program(ONDEL_MAKENSIS makensis)
set(ONDEL_PACKAGE_DIR "${CMAKE_BINARY_DIR}/package")
set(ONDEL_INSTALLER "${ONDEL_PACKAGE_DIR}/ondel-${PROJECT_VERSION}-setup.exe")
add_custom_target(ondel_package
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DPACKAGE_DIR=${ONDEL_PACKAGE_DIR}
        -DVERSION=${PROJECT_VERSION} -DMAKENSIS=${ONDEL_MAKENSIS}
        -DNSIS_SCRIPT=${CMAKE_SOURCE_DIR}/packaging/windows/ondel.nsi
        -P ${CMAKE_SOURCE_DIR}/cmake/windows_package.cmake
    DEPENDS ondel ondel-server
    COMMENT "Packaging Ondel ${PROJECT_VERSION} for Windows into ${ONDEL_PACKAGE_DIR}"
    VERBATIM)
