#!/bin/sh
# Where the file system shares extents, aligned pieces share them: on XFS in
# an image on a loop device, a split into 4 MiB pieces and the join of them
# (with the list, so the join reads OUTPUT back) take no new space, and every
# extent of the pieces and of OUTPUT is shared, and so is every extent of
# file-parvex-split's pieces; a sparse input keeps its holes in both
# programs' pieces. An unaligned split is copied, and still joins right.
# Usage: clone_test.sh FILE-PARVEX FILE-PARVEX-JOIN FILE-PARVEX-SPLIT. Exit
# status 77 (skipped) without root, mkfs.xfs or filefrag, or where a loop
# device cannot be mounted.
set -eu
splitter=$(realpath "$1")
joiner=$(realpath "$2")
split=$(realpath "$3")
skip() {
    echo "skipped: $*"
    exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root, to mount a file system on a loop device"
for tool in mkfs.xfs filefrag; do
    command -v "$tool" > /dev/null || skip "needs $tool (Debian packages xfsprogs, e2fsprogs)"
done
work=$(mktemp -d)
mounted=
trap 'cd /; [ -z "$mounted" ] || umount "$mounted"; rm -rf "$work"' EXIT
image=$work/xfs.img
folder=$work/xfs
truncate -s 300M "$image"
mkdir "$folder"
mkfs.xfs -q -m reflink=1 "$image"
mount -o loop "$image" "$folder" 2> /dev/null || skip "a loop device cannot be mounted here"
mounted=$folder
cd "$folder"
fail() {
    echo "FAILED: $*"
    exit 1
}
# Every extent of each file named is shared.
all_shared() {
    for file in "$@"; do
        extents=$(filefrag -v "$file" | awk '$1 ~ /^[0-9]+:$/' | wc -l)
        shared=$(filefrag -v "$file" | awk '$1 ~ /^[0-9]+:$/ && /shared/' | wc -l)
        [ "$extents" -gt 0 ] && [ "$extents" = "$shared" ] || fail "$file: $shared of $extents extents shared"
    done
}
used() { df -k --output=used . | tail -n 1; }
head -c 41943040 /dev/urandom > input # 40 MiB: ten pieces of 4 MiB and an empty one
sync -f .
before=$(used)
printf 'input\n4194304\npart\n' > parvex.txt
"$splitter" | tail -n 1 | grep -qx 'ok.' || fail "the split did not end with ok."
"$joiner" --make-sums part > /dev/null
"$joiner" part joined
cmp input joined || fail "the aligned join is not the input"
all_shared part0001.pvx part0005.pvx part0010.pvx joined
sync -f .
[ $(($(used) - before)) -lt 4096 ] || fail "the pieces and OUTPUT took $(($(used) - before)) KiB of new space"
rm -f part*.pvx part.sha256 joined
# file-parvex-split cuts its pieces at once, each sharing the input's extents too, with the list and recovery pieces
"$split" --recovery 1 -b 4M input cut > /dev/null || fail "file-parvex-split failed"
all_shared cut0001.pvx cut0006.pvx cut0010.pvx
"$joiner" --check cut > /dev/null || fail "file-parvex-split's set is not whole"
rm -f cut*
# unaligned: copied by the block, joined right
printf 'input\n1000000\npart\n' > parvex.txt
"$splitter" > /dev/null
"$joiner" --make-sums part > /dev/null
"$joiner" part joined
cmp input joined || fail "the unaligned join is not the input"
rm -f part*.pvx part.sha256 joined input
# sparse: 64 MiB, of which 1 MiB of data at 20 MiB
truncate -s 64M input
head -c 1048576 /dev/urandom | dd of=input bs=1M seek=20 conv=notrunc status=none
printf 'input\n16777216\npart\n' > parvex.txt
"$splitter" > /dev/null
"$joiner" part joined 2> /dev/null
cmp input joined || fail "the sparse join is not the input"
[ "$(du -k joined | cut -f1)" -lt 2048 ] || fail "the holes of the sparse input were written"
"$split" -b 16M input sparse > /dev/null || fail "file-parvex-split of the sparse input failed"
[ "$(du -ck sparse*.pvx | tail -n 1 | cut -f1)" -lt 2048 ] || fail "file-parvex-split wrote the holes"
echo "aligned pieces and OUTPUT share every extent, unaligned ones join right, holes stay holes"
