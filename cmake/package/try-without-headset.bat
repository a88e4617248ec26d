@echo off
rem Runs quandelmoritex on simxr, the simulated headset in the folder simxr
rem beside this file, for this one run: XR_RUNTIME_JSON is set for this window
rem only, nothing is registered and no administrator rights are needed.
setlocal
set "XR_RUNTIME_JSON=%~dp0simxr\simxr.json"
echo No headset needed: the simulated headset (simxr) runs its demonstration in real time: A is pressed at 2 s, the drift is reported at about 9 s, the controller moves at about 14 s and the test completes at about 17 s. The program then keeps rendering until Ctrl+C.
"%~dp0quandelmoritex.exe"
set "code=%ERRORLEVEL%"
rem A run that failed leaves its messages on the screen until a key is pressed.
if not "%code%"=="0" pause
exit /b %code%
