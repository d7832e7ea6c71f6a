#!/bin/bash
# The bash completion offers names as they are, blanks, quotes and line
# feeds in them, one whole name a word, and a set by its prefix.
# Usage: completion_test.sh FOLDER-OF-THE-COMPLETIONS.
set -eu
completions=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
touch "my file.tar" "it's.tar" $'line\nfeed.tar' "my file.tar0001.pvx" other
complete_last() { # COMMAND WORD...: COMPREPLY, what the completion offers for the last word
    local command=$1 function=_${1//-/_}
    shift
    # shellcheck source=/dev/null
    source "$completions/$command"
    COMP_WORDS=("$command" "$@")
    COMP_CWORD=$#
    "$function" 2> /dev/null
}
offered() { # COMMAND WORD...: what is offered, a line each
    complete_last "$@"
    printf '%s\n' "${COMPREPLY[@]}" | sort -u
}
fail() {
    echo "$*"
    exit 1
}
[ "$(offered file-parvex-split -b 1M my)" = "$(printf 'my file.tar\nmy file.tar0001.pvx')" ] ||
    fail "split, a name with a blank: $(offered file-parvex-split -b 1M my)"
[ "$(offered file-parvex-split -b 1M it)" = "it's.tar" ] || fail "split, a name with a quote"
# A name with a line feed is one word, never two.
offered_words() { # COMMAND WORD...: what is offered, each word ended by a NUL
    complete_last "$@"
    printf '%s\0' "${COMPREPLY[@]}"
}
[ "$(offered_words file-parvex-split -b 1M li | tr '\0\n' '|~')" = "line~feed.tar|" ] ||
    fail "split, a name with a line feed: $(offered_words file-parvex-split -b 1M li | tr '\0\n' '|~')"
[ "$(offered_words file-parvex-join --sums li | tr '\0\n' '|~')" = "line~feed.tar|" ] ||
    fail "join, a name with a line feed: $(offered_words file-parvex-join --sums li | tr '\0\n' '|~')"
[ "$(offered file-parvex-join my)" = "$(printf 'my file.tar\nmy file.tar0001.pvx')" ] ||
    fail "join, a set by its prefix: $(offered file-parvex-join my)"
[ "$(offered file-parvex-join --rep)" = "--repair" ] || fail "join, an option"
echo "names offered whole, with blanks, quotes and line feeds; a set by its prefix"
