@echo off
rem Starts Quillon from its own folder, where it finds StreamReader.dll, and
rem keeps the window open after it ends, so that its last message can be read.
cd /d "%~dp0"
quillon.exe %*
echo.
echo quillon.exe ended with status %ERRORLEVEL%.
pause
