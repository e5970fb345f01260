; The Ondel installer: a per-user install (no administrator rights) into %LOCALAPPDATA%\Programs\Ondel
; of the program, its speech service ondel-server.exe and the service's English model, with a Start-menu
; shortcut, an optional start with Windows and an uninstaller in "Apps".
; Built by the ondel_package target (cmake/windows_package.cmake), which passes
;   VERSION      the program's version, e.g. 0.1, and VERSION4 the same in four numbers (0.1.0.0)
;   FILE_LISTS   the folder with install_files.nsh and uninstall_files.nsh, made from the deploy folder
;   OUTFILE      the installer to write
;   ICON         ondel.ico, the program's icon: the installer's and the uninstaller's own
; Silent install: ondel-<version>-setup.exe /S [/AUTOSTART] [/D=<folder>]
; Silent uninstall: "<folder>\Uninstall.exe" /S

Unicode true
; ondel.exe is 64-bit only, and so is the installer.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh
!include Sections.nsh

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Ondel"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define PUBLISHER "Ondel"

Name "Ondel"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Ondel"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "Ondel ${VERSION}"

VIProductVersion "${VERSION4}"
VIAddVersionKey /LANG=0 "ProductName" "Ondel"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "Ondel Setup"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_SMALLDESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\ondel.exe"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

; The first language is the one used when Windows runs in neither.
!insertmacro MUI_LANGUAGE "Korean"
!insertmacro MUI_LANGUAGE "English"

LangString SEC_PROGRAM ${LANG_KOREAN} "Ondel (필수)"
LangString SEC_PROGRAM ${LANG_ENGLISH} "Ondel (required)"
LangString SEC_AUTOSTART ${LANG_KOREAN} "Windows 시작 시 실행"
LangString SEC_AUTOSTART ${LANG_ENGLISH} "Start with Windows"
LangString DESC_PROGRAM ${LANG_KOREAN} "프로그램, 음성 서비스와 영어 모델, 시작 메뉴 바로 가기"
LangString DESC_PROGRAM ${LANG_ENGLISH} "The program, its speech service with the English model, and its Start-menu shortcut"
LangString DESC_AUTOSTART ${LANG_KOREAN} "로그인할 때 Ondel을 트레이에서 시작합니다."
LangString DESC_AUTOSTART ${LANG_ENGLISH} "Starts Ondel in the tray when you sign in."
LangString MSG_RUNNING ${LANG_KOREAN} "Ondel이 실행 중입니다. 트레이 메뉴에서 종료한 뒤 다시 시도하세요."
LangString MSG_RUNNING ${LANG_ENGLISH} "Ondel is running. Quit it from its tray menu and try again."
LangString MSG_SERVICE_RUNNING ${LANG_KOREAN} "Ondel 음성 서비스(ondel-server.exe)가 실행 중입니다. Ondel을 종료하거나 직접 실행한 서비스를 멈춘 뒤 다시 시도하세요."
LangString MSG_SERVICE_RUNNING ${LANG_ENGLISH} "The Ondel speech service (ondel-server.exe) is running. Quit Ondel, or stop the service you started yourself, and try again."

Section "$(SEC_PROGRAM)" SecProgram
    SectionIn RO
    Call CheckNotRunning
    !include "${FILE_LISTS}/install_files.nsh"
    SetOutPath "$INSTDIR"
    WriteUninstaller "$INSTDIR\Uninstall.exe"
    CreateShortcut "$SMPROGRAMS\Ondel.lnk" "$INSTDIR\ondel.exe" "" "$INSTDIR\ondel.exe" 0

    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Ondel"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\ondel.exe"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section /o "$(SEC_AUTOSTART)" SecAutostart
    WriteRegStr HKCU "${RUN_KEY}" "Ondel" '"$INSTDIR\ondel.exe"'
SectionEnd

; Unticking the choice on a reinstall turns the start with Windows off again.
Section "-AutostartOff"
    ${IfNot} ${SectionIsSelected} ${SecAutostart}
        DeleteRegValue HKCU "${RUN_KEY}" "Ondel"
    ${EndIf}
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
    !insertmacro MUI_DESCRIPTION_TEXT ${SecProgram} "$(DESC_PROGRAM)"
    !insertmacro MUI_DESCRIPTION_TEXT ${SecAutostart} "$(DESC_AUTOSTART)"
!insertmacro MUI_FUNCTION_DESCRIPTION_END

; The start with Windows is on when /AUTOSTART is given, or when an earlier install turned it on.
Function .onInit
    ClearErrors
    ReadRegStr $0 HKCU "${RUN_KEY}" "Ondel"
    ${IfNot} ${Errors}
        !insertmacro SelectSection ${SecAutostart}
    ${EndIf}
    ${GetParameters} $0
    ClearErrors
    ${GetOptions} $0 "/AUTOSTART" $1
    ${IfNot} ${Errors}
        !insertmacro SelectSection ${SecAutostart}
    ${EndIf}
FunctionEnd

; IN_USE FILE: $R0 becomes 1 when FILE exists and cannot be opened for writing, as a running program's
; file cannot; else 0.
!macro IN_USE file
    StrCpy $R0 0
    ${If} ${FileExists} "${file}"
        ClearErrors
        FileOpen $R1 "${file}" a
        ${If} ${Errors}
            StrCpy $R0 1
        ${Else}
            FileClose $R1
        ${EndIf}
    ${EndIf}
!macroend

; A running ondel.exe or ondel-server.exe cannot be replaced or removed: say so instead of leaving half a
; program. Neither is stopped here: a running ondel-server.exe may be a service the user started
; themselves, for this machine or others, and ondel.exe stops the one it started when it quits. That one
; ends moments after ondel.exe (once it has answered what it was doing), so it is given up to ten
; seconds before the refusal.
!macro CHECK_NOT_RUNNING un
Function ${un}CheckNotRunning
    !insertmacro IN_USE "$INSTDIR\ondel.exe"
    ${If} $R0 = 1
        MessageBox MB_ICONSTOP "$(MSG_RUNNING)" /SD IDOK
        Abort
    ${EndIf}
    StrCpy $R2 0
    ${Do}
        !insertmacro IN_USE "$INSTDIR\ondel-server.exe"
        ${If} $R0 = 0
        ${OrIf} $R2 >= 20
            ${ExitDo}
        ${EndIf}
        Sleep 500
        IntOp $R2 $R2 + 1
    ${Loop}
    ${If} $R0 = 1
        MessageBox MB_ICONSTOP "$(MSG_SERVICE_RUNNING)" /SD IDOK
        Abort
    ${EndIf}
FunctionEnd
!macroend
!insertmacro CHECK_NOT_RUNNING ""
!insertmacro CHECK_NOT_RUNNING "un."

; Only what the installer put there goes: settings.json and history.json, which Ondel keeps beside
; ondel.exe, stay, and so does the folder while it holds them. The speech service's accounts and whisper
; models in %LOCALAPPDATA%\Ondel\server are outside the install folder and are left alone.
Section "Uninstall"
    Call un.CheckNotRunning
    !include "${FILE_LISTS}/uninstall_files.nsh"
    Delete "$INSTDIR\Uninstall.exe"
    RMDir "$INSTDIR"
    Delete "$SMPROGRAMS\Ondel.lnk"
    DeleteRegValue HKCU "${RUN_KEY}" "Ondel"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
