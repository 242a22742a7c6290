#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The completions of client as installed, run as the shells run them:
#   bash tests/completion_test.sh bash|zsh PREFIX
# PREFIX is an install prefix (ctest installs the build into one first). The
# bash completion is loaded by bash-completion's own loader from
# PREFIX/share/bash-completion/completions, the zsh one by compinit from
# PREFIX/share/zsh/vendor-completions; each case types a command line, asks
# for the completions of its last word and compares the words offered.
# Exits 77 (skipped) where the shell or bash-completion is missing, or 1 with
# the reason when CLIENT_TESTS_REQUIRE_ALL=1 allows no skip.
set -uo pipefail
shell=${1:?usage: completion_test.sh bash|zsh PREFIX}
prefix=$(realpath "${2:?usage: completion_test.sh bash|zsh PREFIX}")
helpers=/usr/share/bash-completion/bash_completion

skip() { # skip REASON
    if [ "${CLIENT_TESTS_REQUIRE_ALL:-}" = 1 ]; then
        echo "not run, and CLIENT_TESTS_REQUIRE_ALL=1 allows no skip: $1"
        exit 1
    fi
    echo "skipped: $1"
    exit 77
}
case "$shell" in
bash)
    completion=$prefix/share/bash-completion/completions/client
    [ -r "$helpers" ] || skip "bash-completion is not installed (Debian package bash-completion)"
    ;;
zsh)
    completion=$prefix/share/zsh/vendor-completions/_client
    command -v zsh >/dev/null || skip "zsh is not installed (Debian package zsh)"
    ;;
*) echo "usage: completion_test.sh bash|zsh PREFIX" >&2; exit 2 ;;
esac
[ -f "$completion" ] || { echo "FAILED: not installed: $completion"; exit 1; }

dir=$(mktemp -d /tmp/client-completion-XXXXXX)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/sub dir"
touch "$dir/a file with spaces.txt" "$dir/-x"
printf '127.0.0.1 cachebox.test\n' >"$dir/hosts"

# bash_offers LINE...: the words offered for the last word of LINE, one a
# line, then the options the function gave readline ("compopt -o filenames").
bash_offers() {
    (
        set +uo pipefail # as in an interactive shell
        cd "$dir" || exit 1
        export HOSTFILE="$dir/hosts" HOME="$dir" XDG_DATA_DIRS="$prefix/share"
        # shellcheck disable=SC1090
        source "$helpers"
        __load_completion client || { echo "bash-completion found no completion of client"; exit 1; }
        shopt -s extdebug
        read -r _ _ source < <(declare -F _client)
        [ "$source" = "$completion" ] || { echo "_client came from ${source:-nowhere}"; exit 1; }
        shopt -u extdebug
        compopt() { local IFS=' '; printf 'compopt %s\n' "$*"; }
        COMP_WORDS=("$@")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE="$*"
        COMP_POINT=${#COMP_LINE}
        _client client "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf '%s\n' "${COMPREPLY[@]}"
    ) | sort
}

# zsh_offers LINE...: the matches that zsh's completion system adds for the
# last word of LINE, one a line. An interactive zsh on a pseudo-terminal
# (zpty) loads the completion with compinit and gets LINE and a Tab; a
# wrapper of compadd prints each match it adds between markers (calls that
# only collect words, with -O, -A or -D, add none). The lines typed spell the
# markers in two pieces ("<<""END>>"), so that the terminal's echo of them,
# which may come late, never passes for the shell's output.
cat >"$dir/offers.zsh" <<'END'
zmodload zsh/zpty || exit 1
zpty z zsh -f -i
zpty -w z "PS1=; fpath=($1 \$fpath); autoload -U compinit; compinit -u -D"
zpty -w z 'zstyle ":completion:*:hosts" hosts cachebox.test'
zpty -w z '_capture_end() { compstate[insert]=; compstate[list]=; print -r -- "<<""END>>" }'
zpty -w z 'comppostfuncs=(_capture_end)'
zpty -w z 'compadd() {
    if [[ " ${@[1,(i)(-|--)]} " == *\ -[^\ ]#[OAD]* ]]; then builtin compadd "$@"; return; fi
    local -a hits; builtin compadd -O hits "$@"; builtin compadd "$@"
    (( ${#hits} )) && print -rl -- "<<""HIT>>"${^hits}"<<""TIH>>" }'
zpty -w z 'print -r -- "<<""READY>>"'
zpty -r -m z out '*<<READY>>*' || exit 1
zpty -n -w z "$2"$'\t'
out=
zpty -r -m z out '*<<END>>*' || exit 1
print -r -- "$out"
zpty -d z
END
zsh_offers() {
    (cd "$dir" && HOME="$dir" timeout 20 zsh -f "$dir/offers.zsh" "$(dirname "$completion")" "$*") |
        tr -d '\r' | grep -ao '<<HIT>>.*<<TIH>>' | sed 's/^<<HIT>>//; s/<<TIH>>$//' | sort -u
}

failures=0
cases=0
check() { # check NAME EXPECTED LINE...
    local name=$1 expected=$2
    shift 2
    local got
    got=$("${shell}_offers" "$@")
    cases=$((cases + 1))
    if [ "$got" = "$(printf '%s' "$expected" | sort -u)" ]; then
        echo "ok: $shell: $name"
    else
        echo "FAILED: $shell: $name"
        echo "  expected: $(printf '%s' "$expected" | tr '\n' '|')"
        echo "  got:      $(printf '%s' "$got" | tr '\n' '|')"
        failures=$((failures + 1))
    fi
}

short=(-a -h -l -P -i -k -m -p -r -s -v -t -g -I -H '-?')
long_with_value=(--timeout --connect-timeout --interval --format --warning --critical --cacert --proxy-user --deadline
    --warning-loss --critical-loss --warning-hit-ratio --critical-hit-ratio --expect-status --expect-verdict --urls
    --concurrency --rate --duration --threads --records --metrics)
long_alone=(--help --version --keep-going --check --tls --insecure --http1.1 --persistent --merge)
methods=$(printf '%s\n' PUT POST PATCH PURGE)
if [ "$shell" = bash ]; then
    # readline gets "=" on the long options that take a value, and no blank after it.
    check "a file name with blanks is one word" $'a file with spaces.txt\ncompopt -o filenames' client -P a
    check "a directory, for readline to end in a slash" $'sub dir\ncompopt -o filenames' client -P sub
    check "hosts from the known-hosts helper" "cachebox.test" client -h cach
    check "the local host too" "cachebox.test" client -l cach
    check "methods" "$methods" client -m P
    check "every method" "$(printf '%s\n' GET HEAD POST PUT PATCH DELETE OPTIONS TRACE PURGE)" client -m ''
    check "-? among the options, never a file" $'-?' client '-?'
    check "every option" "$(printf '%s\n' "${short[@]}" "${long_alone[@]}" "${long_with_value[@]/%/=}")" client -
    check "long options, = and no blank" \
        "$(printf '%s\n' --cacert= --check --concurrency= --connect-timeout= --critical= --critical-loss= \
            --critical-hit-ratio= 'compopt -o nospace')" client --c
    check "a PEM bundle after --cacert=" $'a file with spaces.txt\ncompopt -o filenames' client --cacert=a
    check "a file after --metrics=" $'a file with spaces.txt\ncompopt -o filenames' client --metrics=a
    check "a long option alone" "--keep-going" client --keep
    check "formats after --format=" $'classic\ndetail\njson' client --format=
    check "formats after --format" "json" client --format j
    check "records after --records=" $'all\nnone' client --records=
    check "nothing for a number" "" client -p 3
    check "nothing for a number of a long option" "" client --timeout=
else
    # zsh names each option alone (_arguments adds the "=" itself), and a
    # file name as it goes onto the line, its blanks quoted.
    check "a file name with blanks is one word" 'a\ file\ with\ spaces.txt' client -P a
    check "a directory" 'sub\ dir' client -P sub
    check "hosts" "cachebox.test" client -h cach
    check "the local host too" "cachebox.test" client -l cach
    check "methods" "$methods" client -m P
    check "every option" "$(printf '%s\n' "${short[@]}" "${long_alone[@]}" "${long_with_value[@]}")" client -
    check "long options" \
        $'--cacert\n--check\n--concurrency\n--connect-timeout\n--critical\n--critical-loss\n--critical-hit-ratio' client --c
    check "a PEM bundle after --cacert=" 'a\ file\ with\ spaces.txt' client --cacert=a
    check "a file after --metrics=" 'a\ file\ with\ spaces.txt' client --metrics=a
    check "formats after --format=" $'classic\ndetail\njson' client --format=
    check "formats after --format" "json" client --format j
    check "records after --records=" $'all\nnone' client --records=
fi

echo "$((cases - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
