#!/usr/bin/env bash
# Runs one Windows program under Wine the way the tests need it, and behaves
# like that program towards its caller: the same standard output and exit
# code, and SIGINT or SIGTERM passed on (a SIGINT as the console's Ctrl+C
# event, see send_ctrl_c below).
#
#   wine_program.sh <program.exe> [arguments...]
#
# The program runs in a private copy of the tests' Wine prefix with its own
# wineserver, on a private Xvfb display, watched for "Fatal Error" boxes.
# Everything started here is stopped before it returns.
#
# A script that starts it in the background must do so with job control on
# (set -m): bash starts background commands with SIGINT ignored, and an
# ignored signal cannot be trapped and passed on.
#
# Environment (the Windows tests' ctest entries set the first seven):
#   QMX_WINE, QMX_WINESERVER   wine64 and wineserver64
#   QMX_WINE_BASE_PREFIX       the template prefix the qmx_wine_prefix fixture
#                              made
#   QMX_WINE_WORK              where private prefixes and logs go
#   QMX_BOX_WATCHER            box_watcher.exe
#   QMX_CTRL_C                 ctrl_c.exe, which delivers Ctrl+C as Windows does
#   QMX_CTRL_C_LISTENER        ctrl_c_listener.dll, which keeps ctrl_c.exe's
#                              thread out of the program's own threads
#   QMX_WINE_TIMEOUT           seconds the program may run (default 240)
#   QMX_WINE_ACTIVE_RUNTIME    an OpenXR runtime manifest (a Unix path) to
#                              make the prefix's active runtime; unset: none
#   QMX_WINE_API_LAYERS        OpenXR API layer manifests (Unix paths) to
#                              register as explicit layers
#   QMX_WINE_SCREEN            the own Xvfb's screen, WxHxD (1920x1080x24)
#   QMX_WINE_USE_DISPLAY=1     use the caller's DISPLAY instead of an own Xvfb
#   QMX_BOX_RESIZE_WINDOW      a window class the box watcher resizes to
#                              640 x 480 while the first box is up
#   QMX_WINE_EXPECTED_BOX      the text of a "Fatal Error" box the program is
#                              expected to show (reported, not a failure)
#   QMX_WINE_KEEP=1            keep the private prefix and logs for a look
#   QMX_WINE_CTRL_C_TARGET     the file name of the program that Ctrl+C goes
#                              to and that gets the listener (default: the
#                              program's own; a .bat's is the program it
#                              starts)
#   QMX_WINE_REGISTRY_CHANGES  a file to write, once the program has ended,
#                              the changes of the prefix's registry files
#                              during the run into (empty: none)
#   QMX_WINE_SYSTEM_PROGRAMS   Windows programs (Unix paths) that take the
#                              place of Wine's of the same name in system32
#
# Exit code: the program's; 124 when it ran out of time; 125 when the
# harness itself failed; 126 when a "Fatal Error" box other than the expected
# one was seen (every box's text is on standard error).
set -u
: "${QMX_WINE:?}" "${QMX_WINESERVER:?}" "${QMX_WINE_BASE_PREFIX:?}" "${QMX_WINE_WORK:?}" "${QMX_BOX_WATCHER:?}"
timeout_s="${QMX_WINE_TIMEOUT:-240}"
[ $# -ge 1 ] || { echo "wine_program.sh: no program given" >&2; exit 125; }

fail() { echo "wine_program.sh: $*" >&2; exit 125; }

mkdir -p "$QMX_WINE_WORK" || fail "cannot make $QMX_WINE_WORK"
work=$(mktemp -d "$QMX_WINE_WORK/run.XXXXXX") || fail "cannot make a directory in $QMX_WINE_WORK"
export WINEPREFIX="$work/prefix"
export HOME="$work/home"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$HOME/.config/pulse"
# Wine's PulseAudio driver must never start a sound server of its own.
echo "autospawn = no" >"$HOME/.config/pulse/client.conf"

xvfb_pid=""
watcher_pid=""
program_pid=""

cleanup() {
    for pid in $program_pid $watcher_pid; do
        kill -KILL "$pid" 2>/dev/null
        { wait "$pid"; } 2>/dev/null
    done
    # Ends every process of the private prefix, then the server itself.
    timeout 30 "$QMX_WINESERVER" -k 2>/dev/null
    timeout 30 "$QMX_WINESERVER" -w 2>/dev/null
    if [ -n "$xvfb_pid" ]; then
        kill -TERM "$xvfb_pid" 2>/dev/null
        wait "$xvfb_pid" 2>/dev/null
    fi
    if [ "${QMX_WINE_KEEP:-0}" = 1 ]; then
        echo "wine_program.sh: kept $work" >&2
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT

# A copy of the prepared prefix (which no program runs in): the registry
# below belongs to this run only. Its 700 MB are mostly Wine's own programs
# and DLLs, which nothing writes to, so those are linked, not copied; every
# other file (the registry, the .ini files) is a copy of its own.
cp -al "$QMX_WINE_BASE_PREFIX" "$WINEPREFIX" || fail "cannot copy $QMX_WINE_BASE_PREFIX"
(
    cd "$QMX_WINE_BASE_PREFIX" &&
        find . -type f ! -name '*.dll' ! -name '*.exe' ! -name '*.drv' ! -name '*.sys' -print0 |
        while IFS= read -r -d '' file; do
            cp --remove-destination -p "$file" "$WINEPREFIX/$file" || exit 1
        done
) || fail "cannot copy $QMX_WINE_BASE_PREFIX"

# The copies in system32 are links into the template: each is removed, never
# written through, and Wine told to load the program put in its place.
for program in ${QMX_WINE_SYSTEM_PROGRAMS:-}; do
    name=$(basename "$program")
    target="$WINEPREFIX/drive_c/windows/system32/$name"
    rm -f "$target" && cp "$program" "$target" || fail "cannot put $program into system32"
    WINEDLLOVERRIDES="$WINEDLLOVERRIDES;$name=n"
done

if [ "${QMX_WINE_USE_DISPLAY:-0}" != 1 ]; then
    # -displayfd picks a free display and says which. The server goes with
    # this script even when it is killed outright (the wine processes stop
    # at their time limits).
    : >"$work/display"
    setpriv --pdeathsig TERM Xvfb -displayfd 3 -nolisten tcp -screen 0 "${QMX_WINE_SCREEN:-1920x1080x24}" 3>"$work/display" 2>"$work/xvfb.log" &
    xvfb_pid=$!
    for _ in $(seq 1 100); do
        [ -s "$work/display" ] && break
        kill -0 "$xvfb_pid" 2>/dev/null || break
        sleep 0.1
    done
    [ -s "$work/display" ] || fail "Xvfb did not start within 10 s: $(cat "$work/xvfb.log")"
    export DISPLAY=":$(head -n 1 "$work/display")"
fi

# The active runtime and the explicit API layers go into the registry, as on
# Windows. Wine's Z: drive is /.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
reg_string() { local p; p=$(windows_path "$1"); printf '"%s"' "${p//\\/\\\\}"; }
# The file is UTF-16, as regedit writes it, so that a path outside the ANSI
# code page arrives whole.
if [ -n "${QMX_WINE_ACTIVE_RUNTIME:-}" ] || [ -n "${QMX_WINE_API_LAYERS:-}" ]; then
    {
        echo 'Windows Registry Editor Version 5.00'
        echo
        echo '[HKEY_LOCAL_MACHINE\SOFTWARE\Khronos\OpenXR\1]'
        [ -n "${QMX_WINE_ACTIVE_RUNTIME:-}" ] && echo "\"ActiveRuntime\"=$(reg_string "$QMX_WINE_ACTIVE_RUNTIME")"
        echo
        echo '[HKEY_LOCAL_MACHINE\SOFTWARE\Khronos\OpenXR\1\ApiLayers\Explicit]'
        for layer in ${QMX_WINE_API_LAYERS:-}; do
            echo "$(reg_string "$layer")=dword:00000000"
        done
    } | iconv -f UTF-8 -t UTF-16 >"$work/openxr.reg" || fail "cannot write $work/openxr.reg"
    timeout 60 "$QMX_WINE" regedit /S "$(windows_path "$work/openxr.reg")" >/dev/null 2>&1 ||
        fail "cannot write the OpenXR runtime and layers into the registry"
fi

# The registry as the program finds it, on disk: Wine writes it there when
# its server ends, which it does a few seconds after the last process.
# Left out of the comparison: Wine's time stamps of keys, and its own record
# of the devices it finds (display adapters, monitors, audio endpoints,
# network cards), which it writes anew whenever its drivers start.
registry_text() {
    local file
    for file in system.reg user.reg userdef.reg; do
        echo "== $file"
        awk '
            /^\[/ {
                sub(/\] [0-9]+$/, "]")
                wine_devices = index($0, "[System\\\\CurrentControlSet\\\\Control\\\\Class") == 1 ||
                    index($0, "[System\\\\CurrentControlSet\\\\Enum") == 1 ||
                    index($0, "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\MMDevices") == 1 ||
                    index($0, "[Software\\\\Microsoft\\\\Windows NT\\\\CurrentVersion\\\\NetworkCards") == 1
            }
            /^#time=/ { next }
            !wine_devices { print }' "$WINEPREFIX/$file" 2>/dev/null
    done
}
if [ -n "${QMX_WINE_REGISTRY_CHANGES:-}" ]; then
    timeout 60 "$QMX_WINESERVER" -w 2>/dev/null
    registry_text >"$work/registry-before.txt"
fi

# The watcher sets the Ctrl+C listener's hook (ctrl_c_listener.cpp) before
# the program makes its first window, so the program starts once it watches.
export QMX_WINE_CTRL_C_TARGET="${QMX_WINE_CTRL_C_TARGET:-${1##*/}}"
listener=""
[ -n "${QMX_CTRL_C_LISTENER:-}" ] && listener=$(windows_path "$QMX_CTRL_C_LISTENER")
QMX_CTRL_C_LISTENER="$listener" timeout "$((timeout_s + 30))" "$QMX_WINE" "$QMX_BOX_WATCHER" >"$work/boxes.log" 2>&1 &
watcher_pid=$!
for _ in $(seq 1 600); do
    grep -q '^watching' "$work/boxes.log" && break
    kill -0 "$watcher_pid" 2>/dev/null || break
    sleep 0.1
done
grep -q '^watching' "$work/boxes.log" || fail "the box watcher did not start within 60 s: $(cat "$work/boxes.log")"

# Ctrl+C (SIGINT from the caller) reaches the program as Windows delivers it:
# ctrl_c.exe makes a thread of the program run kernelbase's CtrlRoutine,
# through the wineserver, which has the program's waiting listener thread
# make it (ctrl_c_listener.cpp). A SIGINT to Wine makes that thread from
# inside its signal handler, which hangs or brings down Wine now and then
# (exit 130 or 139) when it finds the thread inside a host library, lavapipe's
# or PulseAudio's, on a loaded machine. Without the helper (QMX_CTRL_C unset)
# the SIGINT goes to the program's main thread (its id is the process id): a
# process signal can land on a host library's thread, where Wine's handler
# always crashes.
interrupt_main_thread() {
    local wine_pid
    wine_pid=$(pgrep -P "$program_pid" | head -n 1)
    [ -n "$wine_pid" ] || return 1
    python3 -c 'import ctypes, signal, sys
pid = int(sys.argv[1])
tgkill = 234  # x86-64
sys.exit(ctypes.CDLL(None, use_errno=True).syscall(tgkill, pid, pid, signal.SIGINT) != 0)' "$wine_pid"
}
send_ctrl_c() {
    [ -n "${QMX_CTRL_C:-}" ] || return 1
    timeout 30 "$QMX_WINE" "$QMX_CTRL_C" "$QMX_WINE_CTRL_C_TARGET" >&2
}
forward() {
    [ -n "$program_pid" ] || return
    if [ "$1" = INT ]; then
        send_ctrl_c && return
        interrupt_main_thread && return
        echo "wine_program.sh: SIGINT to the whole program: its main thread was not found" >&2
    fi
    kill "-$1" "$program_pid" 2>/dev/null
}
trap 'forward INT' INT
trap 'forward TERM' TERM

# --foreground: timeout passes a signal to the program only; without it it
# also signals its own process group, the program again, and Windows would
# see a second Ctrl+C.
timeout --foreground -k 10 "$timeout_s" "$QMX_WINE" "$@" &
program_pid=$!
# A trapped signal ends `wait` early with 128 + its number: wait again until
# the program has ended. It may end while a trap runs, and bash reaps it then,
# so kill -0 no longer finds it; the wait after that gives its own status,
# which bash keeps for it.
while :; do
    wait "$program_pid"
    rc=$?
    kill -0 "$program_pid" 2>/dev/null && continue
    wait "$program_pid"
    rc=$?
    break
done
program_pid=""
[ "$rc" -eq 124 ] && echo "wine_program.sh: $1 still running after ${timeout_s} s" >&2

# A box shown just before the end is seen within the watcher's 100 ms.
sleep 0.3
if grep -q '^Fatal Error box:' "$work/boxes.log"; then
    grep '^Fatal Error box:' "$work/boxes.log" | tr -d '\r' >&2
    # Only a box other than the one the caller expects fails the run.
    if tr -d '\r' <"$work/boxes.log" | grep '^Fatal Error box:' |
        grep -qvxF "Fatal Error box: ${QMX_WINE_EXPECTED_BOX:-}"; then
        rc=126
    fi
fi

if [ -n "${QMX_WINE_REGISTRY_CHANGES:-}" ]; then
    # The watcher is the prefix's last process: once it is gone the server
    # writes the registry and ends. (timeout passes a TERM on to it; a KILL
    # would end timeout alone.)
    kill -TERM "$watcher_pid" 2>/dev/null
    { wait "$watcher_pid"; } 2>/dev/null
    watcher_pid=""
    timeout 60 "$QMX_WINESERVER" -w 2>/dev/null
    registry_text >"$work/registry-after.txt"
    diff "$work/registry-before.txt" "$work/registry-after.txt" >"$QMX_WINE_REGISTRY_CHANGES"
fi
exit "$rc"
