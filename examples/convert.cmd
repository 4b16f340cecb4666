@echo off
rem convert.cmd SOURCE-FOLDER DESTINATION-FOLDER
rem
rem Restores the references of every file in SOURCE-FOLDER with UNREF and
rem writes each to a file of the same name in DESTINATION-FOLDER, which is
rem made if it doesn't exist. A file that fails is named on a line of its
rem own, after UNREF's message, and the other files are still converted.
rem The exit status is 1 when a file failed, 2 for a wrong call, a folder
rem that can't be used or no UNREF.exe (then nothing is written), else 0.
rem A destination that holds this file or UNREF.exe is a wrong call.
rem UNREF.exe is taken from beside this file, or else from the PATH.
rem Hidden and system files are left out.
rem
rem Files' names may hold spaces, !, & and per cent signs. So delayed
rem expansion stays off (it would take a ! in a name for a variable), the
rem files are listed by a plain "for" in the source folder itself, every
rem name is quoted, and a file's name is only ever used as the loop's %%F:
rem a variable holding it would be expanded again by Wine's cmd, per cent
rem signs and all. A folder's path with a per cent sign is refused.
setlocal EnableExtensions DisableDelayedExpansion
rem Every program is run by its full path: cmd looks for a bare name in
rem the current folder before the PATH, and the current folder, the one
rem converted among them, may hold anyone's chcp.bat or chcp.com.
set "chcp=%SystemRoot%\System32\chcp.com"
rem This script's own lines in UTF-8, as UNREF's are in a file or a pipe:
rem cmd writes them in the console's code page, which is switched for the
rem run and set back on the way out. With no console at all (Wine's cmd
rem run from a pipe) there is none to switch, and they stay in the ANSI
rem code page.
set "codepage="
for /f "tokens=2 delims=:." %%C in ('"%chcp%"') do set /a "codepage=%%C" >nul 2>&1
"%chcp%" 65001 >nul 2>&1
set status=2
if "%~1"=="" goto usage
if "%~2"=="" goto usage
rem A third argument, an empty one ("") too, is a wrong call.
if not "%~3"=="" goto usage
if not "%3"=="" goto usage

rem UNREF.exe is found once, before any folder is entered, and run by its
rem full path: cmd looks for a bare name in the current folder before the
rem PATH, and the current folder will be the one converted, whose files
rem may be anyone's. The PATH is searched here, folder by folder, for the
rem same reason: cmd's own search takes an empty or relative folder of
rem the PATH from the current one, and a folder named UNREF.exe too.
set "unref="
set "folder=%~dp0"
call :program
if not defined unref if defined PATH call :search
if not defined unref (
  echo convert.cmd: UNREF.exe not found, neither beside convert.cmd nor on the PATH
  goto quit
)
set "checked=%unref%"
call :percent
if defined pct goto quit

rem Both folders by their full paths, which Windows makes from any
rem spelling, / included, before anything moves, without a trailing
rem backslash (a drive's root is "C:"). Each file is then named to UNREF
rem in its extended form, \\?\ and the full path, so that it is opened as
rem itself: Windows would drop a trailing dot or space from a plain path,
rem and take nul.html or aux.html for a device. A path too long for cmd
rem to make it full (Wine's, over 260 characters) can't be used.
set "src=%~f1"
set "dest=%~f2"
if not defined src (
  echo convert.cmd: no such folder: "%~1"
  goto quit
)
if not defined dest (
  echo convert.cmd: can't make the folder: "%~2"
  goto quit
)
set "checked=%src%"
call :percent
if defined pct goto quit
set "checked=%dest%"
call :percent
if defined pct goto quit
if "%src:~-1%"=="\" set "src=%src:~0,-1%"
if "%dest:~-1%"=="\" set "dest=%dest:~0,-1%"
set "from=\\?\%src%\"
if "%src:~0,2%"=="\\" set "from=\\?\UNC\%src:~2%\"
if "%src:~0,4%"=="\\?\" set "from=%src%\"
set "to=\\?\%dest%\"
if "%dest:~0,2%"=="\\" set "to=\\?\UNC\%dest:~2%\"
if "%dest:~0,4%"=="\\?\" set "to=%dest%\"

rem A folder is told by its attributes, whose first letter is d for one:
rem Wine's "if exist NAME\" holds for a file too.
set "attrs="
for /f "delims=" %%A in ("%src%\") do set "attrs=%%~aA"
if not "%attrs:~0,1%"=="d" (
  echo convert.cmd: no such folder: "%~1"
  goto quit
)
rem cmd reads a batch file as it runs it: a convert.cmd converted into
rem this file's folder would run its own lines from there on, and an
rem UNREF.exe converted into the program's folder would replace it. So a
rem destination that holds anything of either name is refused before
rem anything is written: told by the names it holds, which no spelling of
rem its path escapes.
if exist "%dest%\%~nx0" goto holds
if exist "%dest%\UNREF.exe" goto holds
rem pushd may go nowhere and set no error level (Wine's did, for a folder
rem spelled with /): the folder is entered when %CD% has changed, or it
rem was the current one already.
set "cwd=%CD%"
set "here=%CD%"
if "%here:~-1%"=="\" set "here=%here:~0,-1%"
pushd "%src%\" 2>nul
if /i "%CD%"=="%cwd%" if /i not "%src%"=="%here%" if /i not "%src%"=="\\?\%here%" (
  echo convert.cmd: can't enter the folder: "%~1"
  goto quit
)
set "attrs="
for /f "delims=" %%A in ("%dest%\") do set "attrs=%%~aA"
if not defined attrs mkdir "%dest%" 2>nul
rem Wine's mkdir takes no \\?\ path: the same folder without it.
if not defined attrs if "%dest:~0,4%%dest:~5,2%"=="\\?\:\" mkdir "%dest:~4%" 2>nul
set "attrs="
for /f "delims=" %%A in ("%dest%\") do set "attrs=%%~aA"
if not "%attrs:~0,1%"=="d" (
  echo convert.cmd: can't make the folder: "%~2"
  popd
  goto quit
)

rem Wine's "for" lists hidden and system files too, Windows' doesn't: each
rem file's attributes decide, read in a subroutine, as a "for /f" inside
rem the loop's block stops Wine's loop after two files. A failure is any
rem status but 0: "if errorlevel 1" alone misses a negative one, as a
rem crash or Ctrl-C gives. (ERRORLEVEL itself, written in the loop's
rem block, would be read once, before the loop runs.)
set failed=0
for %%F in (*) do (
  set "name=%%F"
  set "bad="
  call :hidden
  if not defined skip (
    "%unref%" "%from%%%F" "%to%%%F"
    if errorlevel 1 (set bad=1) else if not errorlevel 0 (set bad=1)
  )
  if defined bad (
    echo convert.cmd: failed: "%%F"
    set failed=1
  )
)
popd
set status=%failed%
goto quit

:usage
echo usage: convert.cmd SOURCE-FOLDER DESTINATION-FOLDER
goto quit

:holds
echo convert.cmd: the destination holds %~nx0 or UNREF.exe: "%~2"
goto quit

rem Sets unref from the first folder of the PATH that holds UNREF.exe.
rem (cmd reads a part of a variable that isn't set, as in PATH:;=, as other
rem text, so every such part here is read on a line of its own, once the
rem variable is known to be set. Wine's cmd runs a block that follows
rem "do if" in a subroutine once, without the loop's variable: the loop
rem has no "if", and :program tests whether it is still needed.)
:search
for %%D in ("%PATH:;=" "%") do (
  set "folder=%%~D"
  call :program
)
exit /b

rem Sets unref, unless it is set already, when %folder% holds a file
rem UNREF.exe, not a folder of that name, and is a full path: a drive's
rem folder or a share's.
:program
if defined unref exit /b
if not defined folder exit /b
if not "%folder:~1,2%"==":\" if not "%folder:~0,2%"=="\\" exit /b
if not "%folder:~-1%"=="\" set "folder=%folder%\"
set "attrs="
for /f "delims=" %%A in ("%folder%UNREF.exe") do set "attrs=%%~aA"
if not defined attrs exit /b
if not "%attrs:~0,1%"=="d" set "unref=%folder%UNREF.exe"
exit /b

rem Sets pct, and says so, when the path in checked holds a per cent
rem sign: cmd would take a %%F in it, in the loop's command, for the
rem loop's variable, and run another program or name other files. (Wine's
rem cmd drops a per cent sign before it gets here.)
:percent
set "pct="
for /f "tokens=1* delims=%%" %%P in ("x%checked%x") do if not "%%Q"=="" set pct=1
if defined pct echo convert.cmd: a path with a per cent sign can't be used: "%checked%"
exit /b

rem Sets skip when the file %name% is hidden or system: its attributes
rem are a letter or - each, in the order d r a h s and on. Attributes that
rem can't be read leave the file to UNREF, which says why it can't open it.
rem (Wine's cmd expands %name% again, so for a name with a per cent sign
rem in it none are read.)
:hidden
set "skip="
set "attrs="
for /f "delims=" %%A in ("%from%%name%") do set "attrs=%%~aA"
if not defined attrs exit /b
if not "%attrs:~3,2%"=="--" set skip=1
exit /b

:quit
if defined codepage "%chcp%" %codepage% >nul 2>&1
exit /b %status%
