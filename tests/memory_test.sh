#!/bin/bash
# A stream split with recovery pieces coded as it goes by holds its rows in
# memory: where they do not fit in what the process may take, under an
# address-space limit (ulimit -v) or in a small memory cgroup, they are made
# once the stream ends instead, and it says so; no limit ends it with a
# signal or an abort, and every set it finishes checks whole. Usage:
# memory_test.sh FILE-PARVEX-SPLIT FILE-PARVEX-JOIN. The cgroup's part is
# skipped, saying why, without root or a memory controller to make one in.
set -eu
split=$1
join=$2
work=$(mktemp -d) # not on tmpfs: in a small cgroup, pages there could not be given back
group=
cleanup() {
    if [ -n "$group" ]; then
        rmdir "$group" 2> /dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "$*"
    exit 1
}
head -c 250000000 /dev/urandom > "$work/in"

# One split of the input from a pipe, by the command given before it (a
# limit, or none), with rows of 4 x 100 MiB; its status and what it said.
split_under() { # NAME COMMAND...
    local name=$1
    shift
    rm -rf "$work/$name"
    mkdir "$work/$name"
    set +e
    cat "$work/in" | "$@" "$split" -b 100M --recovery 4 - "$work/$name/p" > /dev/null 2> "$work/$name.err"
    status=$?
    set -e
    [ "$status" -lt 128 ] || fail "$name: ended by signal $((status - 128)): $(cat "$work/$name.err")"
    if [ "$status" = 0 ]; then
        "$join" -q --check "$work/$name/p" || fail "$name: the set made does not check whole"
        [ "$(ls "$work/$name" | wc -l)" = 9 ] || fail "$name: the split left $(ls "$work/$name")"
    else
        grep -q 'memory' "$work/$name.err" || fail "$name: failed, not for want of memory: $(cat "$work/$name.err")"
        [ -z "$(ls "$work/$name")" ] || fail "$name: a failed split left $(ls "$work/$name")"
    fi
}

# Address-space limits about the rows' size and twice it: made at the end where they do not fit.
made_at_the_end=0
for limit_mib in 512 700 900 1100; do
    split_under "limit$limit_mib" sh -c 'ulimit -v $1; shift; exec "$@"' sh $((limit_mib * 1024))
    if grep -q 'made once the stream ends' "$work/limit$limit_mib.err"; then
        made_at_the_end=$((made_at_the_end + 1))
    fi
done
[ "$made_at_the_end" -gt 0 ] || fail "no limit made the recovery pieces at the end"
echo "ulimit -v: no split was ended by a signal; $made_at_the_end of 4 limits made the recovery pieces at the end"

# A memory cgroup of 512 MiB, as a container or a systemd unit gives.
if [ "$(id -u)" != 0 ]; then
    echo "cgroup: skipped, as making one needs root"
    exit 0
fi
if [ -w /sys/fs/cgroup/cgroup.subtree_control ] && grep -qw memory /sys/fs/cgroup/cgroup.controllers 2> /dev/null; then
    group=/sys/fs/cgroup/parvex-memory-$$
    mkdir "$group" 2> /dev/null && echo 536870912 > "$group/memory.max" || group=
elif [ -d /sys/fs/cgroup/memory ] && [ -w /sys/fs/cgroup/memory ]; then
    group=/sys/fs/cgroup/memory/parvex-memory-$$
    mkdir "$group" 2> /dev/null && echo 536870912 > "$group/memory.limit_in_bytes" || group=
fi
if [ -z "$group" ]; then
    echo "cgroup: skipped, as no memory cgroup can be made here"
    exit 0
fi
split_under cgroup sh -c 'echo $$ > "$1/cgroup.procs"; shift; exec "$@"' sh "$group"
grep -q 'made once the stream ends' "$work/cgroup.err" || fail "cgroup: the rows were held in memory past its limit"
echo "cgroup of 512 MiB: the recovery pieces made at the end, and the set whole"
