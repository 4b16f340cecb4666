@echo off
rem convert.cmd SOURCE-FOLDER DESTINATION-FOLDER
rem
rem Restores the references of every file in SOURCE-FOLDER with UNREF and
rem writes each to a file of the same name in DESTINATION-FOLDER, which is
rem made if it doesn't exist. A file that fails is named on a line of its
rem own, after UNREF's message, and the other files are still converted.
rem The exit status is 1 when a file failed, 2 for a wrong call, else 0.
rem UNREF.exe is taken from beside this file, or else from the PATH.
rem Hidden and system files are left out, as "for" lists none of them.
rem
rem Names may hold spaces, !, & and per cent signs. So delayed expansion
rem stays off (it would take a ! in a name for a variable), the files are
rem listed by a plain "for" in the source folder itself, every name is
rem quoted, and each failure is seen by "if errorlevel 1", which reads the
rem status of the UNREF just run: the ERRORLEVEL variable, written in the
rem loop's block, would be read once, before the loop runs.
setlocal EnableExtensions DisableDelayedExpansion
if "%~2"=="" (
  echo usage: convert.cmd SOURCE-FOLDER DESTINATION-FOLDER
  exit /b 2
)
if not exist "%~1\" (
  echo convert.cmd: no such folder: "%~1"
  exit /b 2
)
if not exist "%~2\" mkdir "%~2"
if not exist "%~2\" exit /b 2
set "unref=%~dp0UNREF.exe"
if not exist "%unref%" set "unref=UNREF"
set "dest=%~f2"
set failed=0
pushd "%~1"
for %%F in (*) do (
  "%unref%" "%%~fF" "%dest%\%%~nxF"
  if errorlevel 1 (
    echo convert.cmd: failed: "%%~nxF"
    set failed=1
  )
)
popd
exit /b %failed%
