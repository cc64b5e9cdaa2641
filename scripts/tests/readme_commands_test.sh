#!/usr/bin/env bash
# Every command the READMEs show, tried as a new user would:
#   readme_commands_test.sh REPOSITORY BIN
# BIN is a build's bin folder, laid out as the one ./run.sh makes
# (build-run/bin). The commands are the indented code lines of every *.md
# file (fenced blocks, YAML and the like, are not commands) and the inline
# code spans that run a script of the repository. Each is
#   - run, when it is quick and ends by itself: a `cd`, an agent run with a
#     sample count, a script's -h, a usage line's program with -h, a
#     libqxc.so script (as QXC_SCRIPT);
#   - run and then interrupted, when it serves until stopped (the agent with
#     libqxprom.so, on a free loopback port in place of the one shown);
#   - otherwise (./run.sh and ./test.sh build everything; curl needs a
#     server) parsed by bash, its programs found and executable, and every
#     QXC_ setting it names one the libraries read.
# Lines that are output, not input (a message such as "qxc: ..."), are
# named and skipped.
set -uo pipefail
repo=$(cd "$1" && pwd)
bin=$(cd "$2" && pwd)
cd "$repo"
work=$(mktemp -d "${TMPDIR:-/tmp}/readme-commands-XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0 checked=0
fail() {
    echo "FAIL $where: $*"
    failures=$((failures + 1))
}

# The settings the libraries read, from their sources.
settings=$(grep -rhoE '"QXC_[A-Z_]+"' support/driver support/qxc support/qxprom | tr -d '"' | sort -u)

# Under AddressSanitizer the agent's dlopen goes through the sanitizer's
# interceptor, whose caller has no run path: the libraries beside the
# program are then found through LD_LIBRARY_PATH (a plain build needs none).
if ldd "$bin/Cadmeter" 2>/dev/null | grep -q libasan; then
    export LD_LIBRARY_PATH=$bin${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
fi

# Where a command of a README runs: the repository, or build-run/bin as
# ./run.sh makes it (this build's bin folder stands for it).
dir=$repo

known_setting() { grep -qx "$1" <<<"$settings"; }

check_settings() {
    local word
    for word in $1; do
        [[ $word =~ ^(QXC_[A-Z_]+)= ]] || continue
        known_setting "${BASH_REMATCH[1]}" || fail "sets ${BASH_REMATCH[1]}, which no library reads"
    done
}

# The first word after VAR=value assignments.
program_of() {
    local word
    for word in $1; do
        [[ $word =~ ^[A-Za-z_][A-Za-z0-9_]*= ]] && continue
        echo "$word"
        return
    done
}

free_port() { echo $((30000 + RANDOM % 20000)); }

run_agent() { # line, with its settings, run in $dir
    local line=$1 log=$work/agent.log
    if [[ $line == *libqxprom.so* ]]; then
        local port attempt
        for attempt in 1 2 3 4 5; do
            port=$(free_port)
            local changed=${line//127.0.0.1:29110/127.0.0.1:$port}
            (cd "$dir" && exec bash -c "exec env QXC_INTERVAL=500 $changed") >"$log" 2>&1 &
            local pid=$!
            sleep 3
            if kill -0 "$pid" 2>/dev/null; then
                kill -INT "$pid"
                local waited=0
                while kill -0 "$pid" 2>/dev/null && [ $waited -lt 100 ]; do
                    sleep 0.1
                    waited=$((waited + 1))
                done
                if kill -0 "$pid" 2>/dev/null; then
                    kill -KILL "$pid"
                    fail "did not end within 10 s of SIGINT"
                fi
                wait "$pid" || fail "ended with status $? after SIGINT: $(tail -3 "$log")"
                return
            fi
            wait "$pid"
            grep -q "cannot be bound\|in use" "$log" || break
        done
        fail "did not keep serving: $(tail -3 "$log")"
        return
    fi
    (cd "$dir" && timeout 120 bash -c "$line") >"$log" 2>&1 || fail "status $?: $(tail -3 "$log")"
    grep -q "<ContiguousObservation " "$log" || fail "no observation in its output"
}

shell_line() {
    local line=$1 program
    echo "try  $where: $line"
    bash -n -c "$line" 2>"$work/parse" || fail "does not parse: $(cat "$work/parse")"
    check_settings "$line"
    program=$(program_of "$line")
    case $program in
    cd)
        local target=${line#cd }
        if [ "$target" = build-run/bin ]; then
            # ./run.sh builds into build-run, whose programs land in bin.
            grep -q 'cd build-run/bin' run.sh || fail "./run.sh does not run from build-run/bin"
            dir=$bin
        elif [ -n "$(git -C "$repo" ls-files -- "$target" | head -1)" ]; then
            # A folder of the repository itself (a build folder of this
            # clone is not one a new user has).
            dir=$repo/$target
        else
            fail "no folder $target"
        fi
        ;;
    ./run.sh | ./test.sh)
        [ -x "$repo/$program" ] || fail "$program is not an executable file"
        bash -n "$repo/$program" || fail "$program does not parse"
        ;;
    ./Cadmeter)
        [ -x "$dir/Cadmeter" ] || fail "no Cadmeter in $dir"
        run_agent "$line"
        ;;
    curl)
        command -v curl >/dev/null || echo "note $where: curl is not installed here"
        ;;
    *)
        if [ -x "$repo/$program" ]; then
            bash -n "$repo/$program" || fail "$program does not parse"
        else
            fail "unknown program $program"
        fi
        ;;
    esac
}

script_block() { # a libqxc.so script, run as QXC_SCRIPT
    echo "try  $where: the script beginning \"$1\""
    printf '%s\n' "$@" >"$work/script"
    (cd "$bin" && QXC_SCRIPT="$work/script" QXC_OUTPUT="$work/script.out" timeout 60 \
        ./Cadmeter libprocsift.so libqxc.so) >"$work/script.log" 2>&1 || fail "script run status $?"
    grep -q "qxc: QXC_SCRIPT" "$work/script.log" && fail "$(grep "qxc: QXC_SCRIPT" "$work/script.log")"
}

usage_line() { # a program's synopsis: the program answers -h
    local program=$1
    echo "try  $where: $program -h"
    [ -x "$bin/$program" ] || { fail "no program $program in the build"; return; }
    "$bin/$program" -h >"$work/usage" 2>&1 || fail "$program -h: status $?"
}

block() { # the lines of one indented block
    local first=$1 program
    program=$(program_of "$first")
    checked=$((checked + 1))
    case $program in
    waittime | monitor | tree | want | unwant | describe | sleep | expect | finish)
        script_block "$@"
        ;;
    Cadmeter | serviceconfig-check)
        usage_line "$program"
        ;;
    cd | curl | ./* | bench/* | scripts/*)
        dir=$repo
        local line
        for line in "$@"; do
            line=${line%%#*}             # a comment after the command
            line=${line%"${line##*[! ]}"} # trailing blanks
            [ -n "$line" ] && shell_line "$line"
        done
        ;;
    *)
        # Output shown as an example ("qxc: ..."), a folder layout, a
        # document: named, so a command mistaken for one shows up here.
        echo "skip $where: not a command: $first"
        checked=$((checked - 1))
        ;;
    esac
}

while IFS= read -r -d '' file; do
    fenced=0 lines=() start=0 n=0 previous=
    while IFS= read -r text || [ -n "$text" ]; do
        n=$((n + 1))
        if [[ $text == '```'* ]]; then
            fenced=$((1 - fenced))
            continue
        fi
        if [ $fenced -eq 0 ] && [[ $text == '    '* ]] && { [ ${#lines[@]} -gt 0 ] || [ -z "$previous" ]; }; then
            [ ${#lines[@]} -eq 0 ] && start=$n
            lines+=("${text#    }")
        elif [ ${#lines[@]} -gt 0 ]; then
            where="$file:$start"
            block "${lines[@]}"
            lines=()
        fi
        previous=$text
        # Inline spans that run one of the repository's scripts.
        while [[ $text =~ \`((bench|scripts)/[A-Za-z0-9_/.-]+\.sh|\./[a-z]+\.sh)([^\`]*)\` ]]; do
            where="$file:$n"
            script=${BASH_REMATCH[1]}
            args=${BASH_REMATCH[3]}
            text=${text#*"${BASH_REMATCH[0]}"}
            checked=$((checked + 1))
            if [ ! -x "$repo/${script#./}" ]; then
                fail "$script is not an executable file"
                continue
            fi
            bash -n "$repo/${script#./}" || fail "$script does not parse"
            if [[ " $args " == *" -h "* ]]; then
                "$repo/${script#./}" -h >"$work/help" 2>&1 || fail "$script -h: status $?: $(head -2 "$work/help")"
            fi
        done
    done <"$file"
    if [ ${#lines[@]} -gt 0 ]; then
        where="$file:$start"
        block "${lines[@]}"
    fi
done < <(find . -name '*.md' -not -path './build*' -not -path './.git/*' -not -path '*/fixtures/*' -print0 | sort -z)

echo "$checked commands checked, $failures failures"
[ $failures -eq 0 ]
