@echo off
rem Runs file-parvex.exe in the folder this is started in (where parvex.txt
rem is), then waits for a key, so that a double-click shows the result.
setlocal
set "program=%~dp0file-parvex.exe"
if not exist "%program%" set "program=file-parvex.exe"
"%program%"
echo.
pause
