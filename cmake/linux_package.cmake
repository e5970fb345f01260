# Installation on the Debian layout and two Debian packages built with CPack:
#   ondel         the tray program, its desktop entry, icons, man pages and ondel-autostart
#   ondel-server  the local speech service and its systemd user unit
# scripts/package builds them into build/packages/.
include(GNUInstallDirs)

set(linux_dir ${CMAKE_SOURCE_DIR}/packaging/linux)
set(gen_dir ${CMAKE_BINARY_DIR}/packaging)

install(TARGETS ondel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ondel)
install(PROGRAMS ${linux_dir}/ondel-autostart DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ondel)
install(FILES ${linux_dir}/ondel.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT ondel)
install(FILES ${linux_dir}/icons/ondel.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT ondel)

install(TARGETS ondel-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ondel-server)
# systemd looks for user units under /usr/lib/systemd/user, not under the multiarch libdir.
install(FILES ${linux_dir}/ondel-server.service DESTINATION lib/systemd/user COMPONENT ondel-server)

# The theme's fixed sizes are rendered from the one drawing at build time.
find_program(RSVG_CONVERT rsvg-convert)
find_program(GZIP gzip REQUIRED)
if(NOT RSVG_CONVERT)
    message(FATAL_ERROR "rsvg-convert (package librsvg2-bin) is missing: run scripts/setup")
endif()
set(generated)
foreach(size 16 22 24 32 48 64 128 256)
    set(png ${gen_dir}/icons/${size}/ondel.png)
    add_custom_command(OUTPUT ${png}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${gen_dir}/icons/${size}
        COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${linux_dir}/icons/ondel.svg
        DEPENDS ${linux_dir}/icons/ondel.svg
        COMMENT "Rendering the ${size}x${size} application icon"
        VERBATIM)
    list(APPEND generated ${png})
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
        COMPONENT ondel)
endforeach()

# Man pages and the changelog, gzipped without a time stamp (-n) so that rebuilds are identical.
set(ONDEL_VERSION ${PROJECT_VERSION})
function(ondel_gzip_file SOURCE NAME OUT_VAR)
    configure_file(${SOURCE} ${gen_dir}/plain/${NAME} @ONLY)
    set(gz ${gen_dir}/gz/${NAME}.gz)
    add_custom_command(OUTPUT ${gz}
        COMMAND ${CMAKE_COMMAND} -E copy ${gen_dir}/plain/${NAME} ${gen_dir}/gz/${NAME}
        COMMAND ${GZIP} -9nf ${gen_dir}/gz/${NAME}
        DEPENDS ${gen_dir}/plain/${NAME}
        VERBATIM)
    set(${OUT_VAR} ${gz} PARENT_SCOPE)
endfunction()

foreach(page ondel ondel-autostart ondel-server)
    ondel_gzip_file(${linux_dir}/man/${page}.1 ${page}.1 gz)
    list(APPEND generated ${gz})
    if(page STREQUAL "ondel-server")
        set(component ondel-server)
    else()
        set(component ondel)
    endif()
    install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endforeach()
ondel_gzip_file(${linux_dir}/changelog.in changelog changelog_gz)
list(APPEND generated ${changelog_gz})
foreach(component ondel ondel-server)
    install(FILES ${linux_dir}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${component}
        COMPONENT ${component})
    install(FILES ${changelog_gz} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${component}
        RENAME changelog.gz COMPONENT ${component})
endforeach()
add_custom_target(ondel_package_files ALL DEPENDS ${generated})

# The packages
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ondel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Ondel developers <dev@ondel.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ondel ondel-server)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Ondel developers <dev@ondel.invalid>")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_ONDEL_PACKAGE_NAME ondel)
set(CPACK_DEBIAN_ONDEL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_ONDEL_PACKAGE_DEPENDS "fonts-noto-cjk, fonts-noto-color-emoji, qttranslations5-l10n, qtwayland5, layer-shell-qt")
set(CPACK_DEBIAN_ONDEL_PACKAGE_RECOMMENDS ondel-server)
set(CPACK_COMPONENT_ONDEL_DESCRIPTION "voice typing from the system tray
Ondel sits in the system tray. Press its key chord (Ctrl+Shift+M by default),
speak, confirm in the small popup, and the text recognised by a speech service
is pasted at the cursor of the application you were typing in; the clipboard
is restored afterwards. It keeps a history of recent texts.

The ondel-server package provides such a service on the local machine, which
the program starts itself when its address is this machine and nothing answers
there; the command ondel-autostart starts the program with the desktop session.")

if(ONDEL_WHISPER_TARGET)
    set(whisper_description " Given a whisper.cpp\nmodel (--whisper-model), it also recognises Korean and many other languages.")
else()
    set(whisper_description "")
endif()
set(CPACK_DEBIAN_ONDEL-SERVER_PACKAGE_NAME ondel-server)
set(CPACK_DEBIAN_ONDEL-SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_ONDEL-SERVER_PACKAGE_DEPENDS pocketsphinx-en-us)
set(CPACK_COMPONENT_ONDEL-SERVER_DESCRIPTION "local speech recognition service for Ondel
ondel-server is the HTTP service that the Ondel voice typing program logs in
to and sends its recordings to. It keeps user accounts and usage plans and
recognises English speech with the PocketSphinx model.${whisper_description}

A systemd user unit runs it on 127.0.0.1 port 8790 for the logged-in user.")

include(CPack)
