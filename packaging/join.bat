@echo off
rem join PREFIX OUTPUT: joins PREFIX0001.pvx, PREFIX0002.pvx, ... into OUTPUT,
rem in number order (PREFIX10000.pvx after PREFIX9999.pvx), up to the first missing number.
if "%~2"=="" (
    echo usage: join PREFIX OUTPUT
    exit /b 1
)
setlocal
set "prefix=%~1"
set "output=%~2"
type nul > "%output%"
set n=1
:next
set number=000%n%
set number=%number:~-4%
if %n% geq 10000 set number=%n%
if not exist "%prefix%%number%.pvx" goto :eof
copy /b "%output%" + "%prefix%%number%.pvx" "%output%" > nul
set /a n+=1
goto next
