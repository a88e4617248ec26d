@echo off
rem Runs quandelmoritex with the recording layer in the folder recorder
rem beside this file, for this one run: the loader finds the layer through
rem XR_API_LAYER_PATH, nothing is registered and no administrator rights are
rem needed. The recording goes into the folder given, else into recordings
rem beside this file; one that holds a recording already gets the new one in
rem instance_2, instance_3 and so on.
setlocal
rem The folder given is made whole before the current folder changes.
set "QMX_RECORDER_DIR="
if not "%~1"=="" set "QMX_RECORDER_DIR=%~f1"
@QMX_BAT_START@
for %%D in (.) do set "XR_API_LAYER_PATH=%%~fD\recorder"
set "XR_ENABLE_API_LAYERS=@QMX_RECORDER_LAYER_NAME@"
if not defined QMX_RECORDER_DIR (
  for %%D in (.) do set "QMX_RECORDER_DIR=%%~fD\recordings"
)
echo Recording into "%QMX_RECORDER_DIR%".
echo Ctrl+C ends the program and the recording.
.\quandelmoritex.exe
set "code=%ERRORLEVEL%"
popd
rem A run that failed leaves its messages on the screen until a key is
rem pressed.
if not "%code%"=="0" pause
exit /b %code%
