@echo off
rem Runs quandelmoritex on simxr, the simulated headset in the folder simxr
rem beside this file, for this one run: XR_RUNTIME_JSON is set for this
rem window only, nothing is registered and no administrator rights are
rem needed.
setlocal
@QMX_BAT_START@
for %%D in (.) do set "XR_RUNTIME_JSON=%%~fD\simxr\simxr.json"
echo No headset needed: the simulated headset (simxr) plays its
echo demonstration in real time. A is pressed at 2 s, the drift is reported
echo at about 9 s, the controller moves at about 14 s and the test completes
echo at about 17 s. The program then keeps rendering until Ctrl+C.
.\quandelmoritex.exe
set "code=%ERRORLEVEL%"
popd
rem A run that failed leaves its messages on the screen until a key is
rem pressed.
if not "%code%"=="0" pause
exit /b %code%
