; The Windows installer: hourwarden.exe and its data under <install dir>\dist, the WinSW service
; wrapper as <install dir>\winsw.exe with winsw.xml beside it (the layout winsw.xml describes), and
; the service registered and started through the wrapper. Uninstalling stops the service, puts the
; adapters' DNS settings back with `hourwarden restore-dns` (should the service not have done so
; on its way out), unregisters the service and only then removes the files.
;
; Built with makensis (Debian's nsis package):
;   makensis -DHW_EXE=<hourwarden.exe> -DHW_DATA=<data folder> -DHW_WINSW=<WinSW-x64.exe>
;            -DHW_VERSION=<x.y.z> -DHW_OUT=<installer.exe> packaging/windows/hourwarden.nsi
; The wrapper program is not part of this project (see the README's Windows notes for where to get
; it); HW_WINSW names the copy to ship.

; A 64-bit installer for the 64-bit program (and Wine without its 32-bit half runs it).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!ifndef HW_EXE
  !error "HW_EXE (the built hourwarden.exe) is required"
!endif
!ifndef HW_DATA
  !error "HW_DATA (the data folder) is required"
!endif
!ifndef HW_WINSW
  !error "HW_WINSW (the WinSW wrapper program) is required"
!endif
!ifndef HW_VERSION
  !define HW_VERSION "0.0.0"
!endif
!ifndef HW_OUT
  !define HW_OUT "hourwarden-${HW_VERSION}-windows-x64.exe"
!endif

!define HW_UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Hourwarden"

Name "Hourwarden ${HW_VERSION}"
OutFile "${HW_OUT}"
InstallDir "$PROGRAMFILES64\Hourwarden"
ShowInstDetails show
ShowUninstDetails show

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Runs a command, logs it and its exit code; $0 holds the code afterwards.
!macro HwRun command
  DetailPrint `${command}`
  nsExec::ExecToLog `${command}`
  Pop $0
  DetailPrint "exit code: $0"
!macroend

Section "Hourwarden"
  SetRegView 64
  ; An earlier installation's service stops first, so that its files can be replaced.
  IfFileExists "$INSTDIR\winsw.exe" 0 fresh
    !insertmacro HwRun '"$INSTDIR\winsw.exe" stop'
  fresh:

  SetOutPath "$INSTDIR\dist"
  File "/oname=hourwarden.exe" "${HW_EXE}"
  SetOutPath "$INSTDIR\dist\data"
  File /r "${HW_DATA}\*.*"

  SetOutPath "$INSTDIR"
  File "/oname=winsw.exe" "${HW_WINSW}"
  File "/oname=winsw.xml" "winsw.xml"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; Registering twice fails; an upgrade keeps the registered service.
  IfFileExists "$INSTDIR\.service-installed" registered 0
    !insertmacro HwRun '"$INSTDIR\winsw.exe" install'
    StrCmp $0 "0" 0 install_failed
    FileOpen $1 "$INSTDIR\.service-installed" w
    FileClose $1
  registered:
  !insertmacro HwRun '"$INSTDIR\winsw.exe" start'
  StrCmp $0 "0" 0 start_failed

  WriteRegStr HKLM "${HW_UNINSTALL_KEY}" "DisplayName" "Hourwarden"
  WriteRegStr HKLM "${HW_UNINSTALL_KEY}" "DisplayVersion" "${HW_VERSION}"
  WriteRegStr HKLM "${HW_UNINSTALL_KEY}" "Publisher" "Hourwarden"
  WriteRegStr HKLM "${HW_UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${HW_UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegDWORD HKLM "${HW_UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${HW_UNINSTALL_KEY}" "NoRepair" 1
  Return

  install_failed:
    DetailPrint "The service could not be registered."
    SetErrorLevel 2
    Abort "The service could not be registered (exit code $0)."
  start_failed:
    DetailPrint "The service could not be started."
    SetErrorLevel 3
    Abort "The service could not be started (exit code $0)."
SectionEnd

Section "Uninstall"
  SetRegView 64
  ; Stopping sends the service its console control event; it removes its DNS redirect and
  ; firewall rules itself. restore-dns then covers a service that was killed or never stopped.
  !insertmacro HwRun '"$INSTDIR\winsw.exe" stop'
  !insertmacro HwRun '"$INSTDIR\dist\hourwarden.exe" restore-dns'
  !insertmacro HwRun '"$INSTDIR\winsw.exe" uninstall'

  RMDir /r "$INSTDIR\dist"
  Delete "$INSTDIR\winsw.exe"
  Delete "$INSTDIR\winsw.xml"
  Delete "$INSTDIR\.service-installed"
  Delete "$INSTDIR\uninstall.exe"
  ; The wrapper's logs and the service's state stay only if something else put them there.
  Delete "$INSTDIR\*.log"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${HW_UNINSTALL_KEY}"
SectionEnd
