#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bash completion of client, run as bash runs it: each case sets the words
# of a command line, calls the completion function and compares the words it
# offers. Exits 77 (skipped) where bash-completion is not installed.
#   bash tests/completion_test.sh packaging/client.bash-completion
set -uo pipefail
completion=$(realpath "$1")
helpers=/usr/share/bash-completion/bash_completion
if [ ! -r "$helpers" ]; then
    echo "bash-completion is not installed: skipped"
    exit 77
fi
dir=$(mktemp -d /tmp/client-completion-XXXXXX)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/sub dir"
touch "$dir/a file with spaces.txt" "$dir/-x"
printf '127.0.0.1 cachebox.test\n' >"$dir/hosts"

# offers LINE...: the words offered for the last word of LINE, one a line,
# then the options the function gave readline ("compopt -o filenames").
offers() {
    (
        set +uo pipefail # as in an interactive shell
        cd "$dir" || exit 1
        export HOSTFILE="$dir/hosts" HOME="$dir"
        # shellcheck disable=SC1090
        source "$helpers"
        source "$completion"
        compopt() { local IFS=' '; printf 'compopt %s\n' "$*"; }
        COMP_WORDS=("$@")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE="$*"
        COMP_POINT=${#COMP_LINE}
        _client client "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf '%s\n' "${COMPREPLY[@]}"
    ) | sort
}

failures=0
check() { # check NAME EXPECTED LINE...
    local name=$1 expected=$2
    shift 2
    local got
    got=$(offers "$@")
    if [ "$got" = "$(printf '%s' "$expected" | sort)" ]; then
        echo "ok: $name"
    else
        echo "FAILED: $name"
        echo "  expected: $(printf '%s' "$expected" | tr '\n' '|')"
        echo "  got:      $(printf '%s' "$got" | tr '\n' '|')"
        failures=$((failures + 1))
    fi
}

check "a file name with blanks is one word" $'a file with spaces.txt\ncompopt -o filenames' client -P a
check "a directory, for readline to end in a slash" $'sub dir\ncompopt -o filenames' client -P sub
check "hosts from the known-hosts helper" "cachebox.test" client -h cach
check "the local host too" "cachebox.test" client -l cach
check "methods" $'PUT\nPOST' client -m P
check "-? among the options, never a file" $'-?' client '-?'
check "every option" "$(printf '%s\n' -a -h -l -P -i -k -m -p -r -s -v -t -g -I -H '-?')" client -
check "nothing for a number" "" client -p 3

echo "$((8 - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
