@echo off
rem Runs quandelmoritex with the recording layer in the folder recorder beside
rem this file, for this one run: the loader finds the layer through
rem XR_API_LAYER_PATH, nothing is registered and no administrator rights are
rem needed. The recording goes into the folder given, else into recordings
rem beside this file; one that holds a recording already gets the new one in
rem instance_2, instance_3 and so on.
setlocal
set "XR_API_LAYER_PATH=%~dp0recorder"
set "XR_ENABLE_API_LAYERS=@QMX_RECORDER_LAYER_NAME@"
set "QMX_RECORDER_DIR=%~dp0recordings"
if not "%~1"=="" set "QMX_RECORDER_DIR=%~f1"
echo Recording into "%QMX_RECORDER_DIR%"; Ctrl+C ends the program and the recording.
"%~dp0quandelmoritex.exe"
set "code=%ERRORLEVEL%"
rem A run that failed leaves its messages on the screen until a key is pressed.
if not "%code%"=="0" pause
exit /b %code%
