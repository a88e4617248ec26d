# The steps of the tests that run the Windows program through the harness,
# let it idle and end it with Ctrl+C; sourced by them. `dir` is the test's
# directory of its own (the harness's standard output and error go to
# $dir/out and $dir/err): made here, and removed at exit, unless the caller
# made it. `report WHY` says what failed, shows the harness's output and
# exits non-zero, unless the caller defined its own (with show_outputs).
if [ -z "${dir:-}" ]; then
    dir=$(mktemp -d)
    trap 'rm -rf "$dir"' EXIT
fi
show_outputs() {
    echo "--- standard output:"; cat "$dir/out"
    echo "--- standard error:"; cat "$dir/err"
}
if ! declare -F report >/dev/null; then
    report() {
        echo "FAIL: $*"
        show_outputs
        exit 1
    }
fi

# start_program <wine_program.sh> <program.exe>: in the background, with job
# control on, so that the harness starts with SIGINT not ignored.
start_program() {
    set -m
    bash "$1" "$2" >"$dir/out" 2>"$dir/err" &
    pid=$!
}

# Ends the harness and everything it started.
stop_program() {
    kill -TERM "$pid" 2>/dev/null
    wait "$pid"
}

# await_output <text> <seconds>: until the program has printed <text>; the
# harness takes a few seconds to start Wine.
await_output() {
    local tenths=$(($2 * 10))
    for _ in $(seq 1 "$tenths"); do
        grep -q "$1" "$dir/out" && return
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    grep -q "$1" "$dir/out" && return
    stop_program
    report "\"$1\" not printed within $2 s"
}

# interrupt_expecting <seconds> <exit code> <what>: sends Ctrl+C and expects
# the program to end within <seconds> with <exit code>; <what> names the
# Ctrl+C in the reports.
interrupt_expecting() {
    kill -INT "$pid"
    local tenths=$(($1 * 10))
    for _ in $(seq 1 "$tenths"); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
        stop_program
        report "still running $1 s after $3"
    fi
    wait "$pid"
    local rc=$?
    [ "$rc" -eq "$2" ] || report "exit code $rc after $3, not $2"
}

# interrupt_program <idle seconds> <seconds>: lets the program idle, sends
# Ctrl+C and expects the orderly shutdown's exit code 0 within <seconds>.
interrupt_program() {
    sleep "$1"
    kill -0 "$pid" 2>/dev/null || report "the program ended by itself"
    interrupt_expecting "$2" 0 "Ctrl+C"
}
