#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The completions of client as installed, in a real interactive shell on a
# pseudo-terminal:
#   bash tests/completion_test.sh bash|zsh PREFIX
# PREFIX is an install prefix (ctest installs the build into one first). The
# bash completion is loaded by bash-completion's own loader from
# PREFIX/share/bash-completion/completions, the zsh one by compinit from
# PREFIX/share/zsh/vendor-completions. Each case types a command line and a
# key and compares what the shell makes of it; anything the shell writes to
# standard error while it completes fails the test.
# Exits 77 (skipped) where the shell, tmux or bash-completion is missing, or
# 1 with the reason when CLIENT_TESTS_REQUIRE_ALL=1 allows no skip.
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
    command -v tmux >/dev/null || skip "tmux is not installed (Debian package tmux)"
    ;;
zsh)
    completion=$prefix/share/zsh/vendor-completions/_client
    command -v zsh >/dev/null || skip "zsh is not installed (Debian package zsh)"
    ;;
*) echo "usage: completion_test.sh bash|zsh PREFIX" >&2; exit 2 ;;
esac
[ -f "$completion" ] || { echo "FAILED: not installed: $completion"; exit 1; }

dir=$(mktemp -d /tmp/client-completion-XXXXXX)
errors=$dir/shell.err # what the shell writes to standard error while it completes
: >"$errors"
cleanup() {
    [ -S "$dir/tmux.sock" ] && tmux -S "$dir/tmux.sock" kill-server 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT
mkdir "$dir/sub dir"
touch "$dir/a file with spaces.txt" "$dir/-x"
printf '127.0.0.1 cachebox.test\n' >"$dir/hosts"

# An interactive bash in a tmux session of its own, the completion loaded by
# bash-completion's loader. client there writes the words of the line it is
# given, one a line, to a file. bash's standard error
# carries readline's display, so the completion function is wrapped to send
# its own standard error (and that of loading it) to the errors file.
cat >"$dir/bashrc" <<END
PS1='\$ '
unset HISTFILE
bind 'set bell-style none'
source "$helpers"
__load_completion client 2>>"$errors" || echo "bash-completion found no completion of client" >>"$errors"
shopt -s extdebug
read -r _ _ source < <(declare -F _client)
shopt -u extdebug
[ "\$source" = "$completion" ] || echo "_client came from \${source:-nowhere}" >>"$errors"
eval "\$(declare -f _client | sed '1s/^_client /_client_as_installed /')"
_client() { _client_as_installed "\$@" 2>>"$errors"; }
# The words as they stand, never expanded as file names (-? would match -x).
alias client='set -f; client_words'
client_words() { set +f; printf '%s\n' "\$@" >"$dir/words.part" && mv "$dir/words.part" "$dir/words"; }
touch "$dir/ready"
END
tmux_run() { tmux -S "$dir/tmux.sock" "$@"; }
# wait_for FILE: true once FILE exists, within 10 s.
wait_for() {
    local tries
    for ((tries = 0; tries < 100; tries++)); do
        [ -e "$1" ] && return 0
        sleep 0.1
    done
    return 1
}
if [ "$shell" = bash ]; then
    tmux_run -f /dev/null new-session -d -x 400 -y 50 \
        "cd '$dir' && exec env -i HOME='$dir' TERM=xterm PATH='$PATH' XDG_DATA_DIRS='$prefix/share' \
            HOSTFILE='$dir/hosts' bash --noprofile --rcfile '$dir/bashrc' -i" ||
        { echo "FAILED: tmux cannot start a session"; exit 1; }
    wait_for "$dir/ready" || { echo "FAILED: the interactive bash did not start:"; tmux_run capture-pane -p; cat "$errors"; exit 1; }
fi

# bash_line KEY LINE [MORE]: the words the line holds (after "client") once
# KEY (Tab, or M-* for every completion at once) has been typed after LINE,
# then MORE, and the line run, one a line.
bash_line() {
    rm -f "$dir/words"
    tmux_run send-keys C-u && tmux_run send-keys -l "$2" && tmux_run send-keys "$1" &&
        tmux_run send-keys -l "${3:-}" && tmux_run send-keys Enter
    wait_for "$dir/words" || { echo "(no line was run)"; return; }
    cat "$dir/words"
}

# zsh_offers LINE: the matches that zsh's completion system adds for the
# last word of LINE, one a line. An interactive zsh on a pseudo-terminal
# (zpty), its standard error to the errors file, loads the completion with
# compinit and gets LINE and a Tab; a wrapper of compadd prints each match
# it adds between markers (calls that only collect words, with -O, -A or
# -D, add none). The lines typed spell the markers in two pieces
# ("<<""END>>"), so that the terminal's echo of them, which may come late,
# never passes for the shell's output.
cat >"$dir/offers.zsh" <<'END'
zmodload zsh/zpty || exit 1
zpty z "zsh -f -i 2>>${(q)3}"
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
    (cd "$dir" && HOME="$dir" timeout 20 zsh -f "$dir/offers.zsh" "$(dirname "$completion")" "$*" "$errors") |
        tr -d '\r' | grep -ao '<<HIT>>.*<<TIH>>' | sed 's/^<<HIT>>//; s/<<TIH>>$//' | sort -u
}

failures=0
cases=0
# check NAME EXPECTED GOT: one case, the words compared in any order.
check() {
    local name=$1 expected got
    expected=$(printf '%s' "$2" | sort -u)
    got=$(printf '%s' "$3" | sort -u)
    cases=$((cases + 1))
    if [ "$got" = "$expected" ] && [ ! -s "$errors" ]; then
        echo "ok: $shell: $name"
    else
        echo "FAILED: $shell: $name"
        echo "  expected: $(printf '%s' "$expected" | tr '\n' '|')"
        echo "  got:      $(printf '%s' "$got" | tr '\n' '|')"
        [ -s "$errors" ] && sed 's/^/  standard error: /' "$errors"
        : >"$errors"
        failures=$((failures + 1))
    fi
}
lines() { printf '%s\n' "$@"; }

short=(-a -h -l -P -i -k -m -p -r -s -v -t -g -I -H '-?' -w -c -V)
long_with_value=(--timeout --connect-timeout --interval --format --warning --critical --cacert --proxy-user --deadline
    --warning-loss --critical-loss --warning-hit-ratio --critical-hit-ratio --cert-days --expect-status
    --expect-verdict --urls --concurrency --rate --duration --threads --records --percentiles --start-at --label --shard
    --metrics)
long_alone=(--help --version --keep-going --check --tls --insecure --http1.1 --persistent --merge)
methods=(PUT POST PATCH PURGE)
verdicts=(HIT MISS REVALIDATED STALE BYPASS NONE)
spaced='a file with spaces.txt'
if [ "$shell" = bash ]; then
    # What readline makes of the line: Tab completes one word (a directory
    # ends in a slash, a file name in a blank, an option with "=" in
    # nothing), M-* inserts every completion; the words are the line's.
    check "a file name with blanks is one word" "$(lines -P "$spaced")" "$(bash_line Tab 'client -P a')"
    check "a directory, ended in a slash" "$(lines -P 'sub dir/')" "$(bash_line Tab 'client -P sub')"
    check "hosts from the known-hosts helper" "$(lines -h cachebox.test)" "$(bash_line Tab 'client -h cach')"
    check "the local host too" "$(lines -l cachebox.test)" "$(bash_line Tab 'client -l cach')"
    check "methods" "$(lines -m "${methods[@]}")" "$(bash_line M-* 'client -m P')"
    check "every method" "$(lines -m GET HEAD POST PUT PATCH DELETE OPTIONS TRACE PURGE)" "$(bash_line M-* 'client -m ')"
    check "-? among the options, never a file" "-?" "$(bash_line M-* 'client -?')"
    check "every option" "$(lines "${short[@]}" "${long_alone[@]}" "${long_with_value[@]/%/=}")" \
        "$(bash_line M-* 'client -')"
    check "long options, = and no blank" \
        "$(lines --cacert= --cert-days= --check --concurrency= --connect-timeout= --critical= --critical-loss= \
            --critical-hit-ratio=)" "$(bash_line M-* 'client --c')"
    check "a long option with =, its value right after it" "--connect-timeout=5" "$(bash_line Tab 'client --conn' 5)"
    check "a PEM bundle after --cacert=" "--cacert=$spaced" "$(bash_line Tab 'client --cacert=a')"
    check "a list of URLs after --urls" "$(lines --urls "$spaced")" "$(bash_line Tab 'client --urls a')"
    check "a list of URLs after --urls=" "--urls=$spaced" "$(bash_line Tab 'client --urls=a')"
    check "a file after --metrics" "$(lines --metrics "$spaced")" "$(bash_line Tab 'client --metrics a')"
    check "a file after --metrics=" "--metrics=$spaced" "$(bash_line Tab 'client --metrics=a')"
    check "files to merge after --merge" "$(lines --merge "$spaced")" "$(bash_line Tab 'client --merge a')"
    check "a second file to merge" "$(lines --merge "$spaced" 'sub dir/')" \
        "$(bash_line Tab "client --merge a\\ file\\ with\\ spaces.txt sub")"
    check "a long option alone" "--keep-going" "$(bash_line Tab 'client --keep')"
    check "formats after --format=" "$(lines --format=classic detail json)" "$(bash_line M-* 'client --format=')"
    check "formats after --format" "$(lines --format json)" "$(bash_line Tab 'client --format j')"
    check "records after --records=" "$(lines --records=all none)" "$(bash_line M-* 'client --records=')"
    check "the table after --percentiles=" "--percentiles=hdr" "$(bash_line Tab 'client --percentiles=')"
    check "the table after --percentiles" "$(lines --percentiles hdr)" "$(bash_line Tab 'client --percentiles h')"
    check "verdicts after --expect-verdict" "$(lines --expect-verdict "${verdicts[@]}")" \
        "$(bash_line M-* 'client --expect-verdict ')"
    check "a verdict after --expect-verdict=" "--expect-verdict=REVALIDATED" \
        "$(bash_line Tab 'client --expect-verdict=R')"
    check "the verdict after a comma" "--expect-verdict=HIT,MISS" "$(bash_line Tab 'client --expect-verdict=HIT,M')"
    check "a URL where it stands" "$(lines -p 81 http:// https:// mgr:)" "$(bash_line M-* 'client -p 81 ')"
    check "a URL's scheme, its colon kept" "http://www.example.com/" \
        "$(bash_line Tab 'client http:' www.example.com/)"
    check "a management page" "mgr:info" "$(bash_line Tab 'client mg' info)"
    check "nothing for a number" "-p" "$(bash_line M-* 'client -p ')"
    check "nothing for a number of a long option" "--timeout=" "$(bash_line M-* 'client --timeout=')"
else
    # zsh names each option alone (_arguments adds the "=" itself), and a
    # file name as it goes onto the line, its blanks quoted.
    check "a file name with blanks is one word" 'a\ file\ with\ spaces.txt' "$(zsh_offers client -P a)"
    check "a directory" 'sub\ dir' "$(zsh_offers client -P sub)"
    check "hosts" "cachebox.test" "$(zsh_offers client -h cach)"
    check "the local host too" "cachebox.test" "$(zsh_offers client -l cach)"
    check "methods" "$(lines "${methods[@]}")" "$(zsh_offers client -m P)"
    check "every option" "$(lines "${short[@]}" "${long_alone[@]}" "${long_with_value[@]}")" "$(zsh_offers client -)"
    check "long options" "$(lines --cacert --cert-days --check --concurrency --connect-timeout --critical \
        --critical-loss --critical-hit-ratio)" "$(zsh_offers client --c)"
    check "a PEM bundle after --cacert=" 'a\ file\ with\ spaces.txt' "$(zsh_offers client --cacert=a)"
    check "a list of URLs after --urls=" 'a\ file\ with\ spaces.txt' "$(zsh_offers client --urls=a)"
    check "a file after --metrics=" 'a\ file\ with\ spaces.txt' "$(zsh_offers client --metrics=a)"
    check "files to merge after --merge" 'a\ file\ with\ spaces.txt' "$(zsh_offers client --merge a)"
    check "a second file to merge" 'sub\ dir' "$(zsh_offers client --merge a\\ file\\ with\\ spaces.txt sub)"
    check "formats after --format=" "$(lines classic detail json)" "$(zsh_offers client --format=)"
    check "formats after --format" "json" "$(zsh_offers client --format j)"
    check "records after --records=" "$(lines all none)" "$(zsh_offers client --records=)"
    check "the table after --percentiles=" "hdr" "$(zsh_offers client --percentiles=)"
    check "verdicts after --expect-verdict=" "$(lines "${verdicts[@]}")" "$(zsh_offers client --expect-verdict=)"
    check "the verdict after a comma" "MISS" "$(zsh_offers client --expect-verdict=HIT,M)"
    check "a URL where it stands" "$(lines http:// https://)" "$(zsh_offers client -p 81 htt)"
    check "the URL after an option's value" "$(lines http:// https://)" "$(zsh_offers client --format json htt)"
fi

echo "$((cases - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
