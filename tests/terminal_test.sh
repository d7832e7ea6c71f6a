#!/bin/bash
# On a terminal the programs draw lines in place on standard error: -v names
# each piece as the join reaches it and ends with a line feed, and a run that
# takes over a second shows its progress, cleared before it finishes; into a
# file, the same join names one piece a line. Usage: terminal_test.sh
# FILE-PARVEX-SPLIT FILE-PARVEX-JOIN; skipped without script(1) to give a terminal.
set -eu
split=$1
join=$2
command -v script > /dev/null || { echo "no script(1) to run the programs on a terminal"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "$*"
    exit 1
}
cd "$work"
on_a_terminal() { # COMMAND: its standard error (and output) as a terminal shows them, into typescript
    script -qec "$1" typescript < /dev/null > /dev/null
}
has() { # TEXT: the typescript holds these bytes, as printf reads them
    grep -qaF -- "$(printf "$1")" typescript
}

printf 'abcdefghij%.0s' 1 2 3 > input
"$split" -q -b 10 input p
on_a_terminal "'$join' -v p joined"
cmp -s input joined || fail "the join on a terminal is not the input"
has '\rp0001.pvx: 10 of 30 bytes\033[K' || fail "piece 1 is not drawn in place: $(od -c typescript | head)"
has '\rp0004.pvx: 30 of 30 bytes\033[K\r\n' || fail "the last piece does not end the line: $(od -c typescript | head)"
rm joined
"$join" -v p joined 2> named
[ "$(cat named)" = "$(printf 'p0001.pvx\np0002.pvx\np0003.pvx\np0004.pvx')" ] || fail "into a file, the names are: $(cat named)"

# A stream that pauses past a second: its progress is drawn, then cleared.
on_a_terminal "(head -c 1048576 /dev/zero; sleep 1.5; head -c 1048576 /dev/zero) | '$split' -b 512K - s"
grep -qaE $'\r[0-9.]+ (B|KiB|MiB), [0-9.]+ (B|KiB|MiB)/s\033\\[K' typescript ||
    fail "no progress line was drawn: $(od -c typescript | head)"
has '\r\033[K' || fail "the progress line was not cleared: $(od -c typescript | tail -5)"
[ "$(cat s0001.pvx s0002.pvx s0003.pvx s0004.pvx | wc -c)" = 2097152 ] || fail "the stream's pieces are not whole"
