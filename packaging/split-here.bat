@echo off
rem Runs file-parvex.exe in the folder that holds parvex.txt: the folder
rem dropped on this file (or the folder of a file dropped on it, such as
rem parvex.txt), else the folder it is started in. Then waits for a key, so
rem that the window can be read.
setlocal
set "here=%~dp0"
if "%~1"=="" goto find_program
if not exist "%~1" (
    echo Nothing is called "%~1".
    echo Drop the folder that holds parvex.txt, or parvex.txt itself, on split-here.bat.
    goto end
)
rem A folder's attributes start with d; of a file, the folder is its path
rem with "." in place of the file's name.
set "attributes=%~a1"
set "folder=%~dp1."
if /i "%attributes:~0,1%"=="d" set "folder=%~1"
if not exist "%folder%\" goto cannot_enter
cd /d "%folder%"

:find_program
set "program=%here%file-parvex.exe"
if exist "%program%" goto split
set "program="
for %%P in (file-parvex.exe) do set "program=%%~$PATH:P"
if defined program goto split
echo file-parvex.exe is neither beside split-here.bat, in
echo     %here%
echo nor in a folder on PATH.
echo Either put split-here.bat back in the folder where you unpacked
echo file-parvex.exe and drop the folder that holds parvex.txt on it, or add
echo the folder of file-parvex.exe to PATH.
goto end

:split
echo Splitting in %CD%
echo.
"%program%"
echo.
if not exist parvex.txt echo There is no parvex.txt in %CD%: see README.txt for its three lines.

goto end

:cannot_enter
echo Cannot go into the folder "%folder%".

:end
pause
