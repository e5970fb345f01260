# Run by the ondel_package target (cmake -P): the deploy folder, the zip and the installer.
#   BUILD_DIR, PACKAGE_DIR, VERSION, NSIS_SCRIPT, ICON, MAKENSIS
foreach(var BUILD_DIR PACKAGE_DIR VERSION NSIS_SCRIPT ICON)
    if(NOT ${var})
        message(FATAL_ERROR "windows_package: ${var} is not set")
    endif()
endforeach()

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE code)
    if(code)
        list(JOIN ARGN " " line)
        message(FATAL_ERROR "windows_package: failed (${code}): ${line}")
    endif()
endfunction()

# A fresh folder each time, so nothing of an earlier build is packaged.
set(deploy "${PACKAGE_DIR}/Ondel")
file(REMOVE_RECURSE "${PACKAGE_DIR}")
file(MAKE_DIRECTORY "${PACKAGE_DIR}")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${deploy}")

run(${CMAKE_COMMAND} -E chdir "${PACKAGE_DIR}"
    ${CMAKE_COMMAND} -E tar cf "ondel-${VERSION}-windows-x64.zip" --format=zip Ondel)

# The installer installs exactly the deploy folder, and its uninstaller removes exactly those files and
# then the folders that are left empty: the user's settings and history beside ondel.exe stay.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${deploy}" "${deploy}/*")
file(GLOB_RECURSE dirs LIST_DIRECTORIES true RELATIVE "${deploy}" "${deploy}/*")
list(REMOVE_ITEM dirs ${files})
list(SORT files)
list(SORT dirs)
set(install_lines "SetOutPath \"$INSTDIR\"\n")
set(uninstall_lines "")
foreach(dir "" ${dirs})
    if(dir)
        string(REPLACE "/" "\\" win_dir "${dir}")
        string(APPEND install_lines "SetOutPath \"$INSTDIR\\${win_dir}\"\n")
    endif()
    foreach(file IN LISTS files)
        get_filename_component(file_dir "${file}" DIRECTORY)
        if(file_dir STREQUAL dir)
            string(REPLACE "/" "\\" win_file "${file}")
            string(APPEND install_lines "File \"${deploy}/${file}\"\n")
            string(APPEND uninstall_lines "Delete \"$INSTDIR\\${win_file}\"\n")
        endif()
    endforeach()
endforeach()
list(REVERSE dirs)
foreach(dir IN LISTS dirs)
    string(REPLACE "/" "\\" win_dir "${dir}")
    string(APPEND uninstall_lines "RMDir \"$INSTDIR\\${win_dir}\"\n")
endforeach()
set(lists_dir "${BUILD_DIR}/packaging")
file(MAKE_DIRECTORY "${lists_dir}")
file(WRITE "${lists_dir}/install_files.nsh" "${install_lines}")
file(WRITE "${lists_dir}/uninstall_files.nsh" "${uninstall_lines}")

if(NOT MAKENSIS)
    message(FATAL_ERROR "windows_package: makensis not found (Debian: nsis); "
        "the folder and the zip are in ${PACKAGE_DIR}")
endif()
# Windows version resources take four numbers.
string(REPLACE "." ";" version4 "${VERSION}")
list(LENGTH version4 count)
while(count LESS 4)
    list(APPEND version4 0)
    math(EXPR count "${count} + 1")
endwhile()
list(SUBLIST version4 0 4 version4)
list(JOIN version4 "." version4)
run(${MAKENSIS} -V2 -INPUTCHARSET UTF8 "-DVERSION=${VERSION}" "-DVERSION4=${version4}"
    "-DFILE_LISTS=${lists_dir}" "-DICON=${ICON}" "-DOUTFILE=${PACKAGE_DIR}/ondel-${VERSION}-setup.exe" "${NSIS_SCRIPT}")

foreach(output "Ondel/" "ondel-${VERSION}-windows-x64.zip" "ondel-${VERSION}-setup.exe")
    message(STATUS "windows_package: ${PACKAGE_DIR}/${output}")
endforeach()
