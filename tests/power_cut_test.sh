#!/bin/sh
# A power cut right after the join says it is done leaves OUTPUT whole. On
# XFS and ext4, each in an image on a loop device, the join writes 20 MB
# from 21 pieces under a new name, and with -f over an old OUTPUT; right
# after it exits, the file system is shut down as a crash leaves it (its log
# flushed, data not yet written dropped), and mounted again. A join with
# --no-sync is shown beside them, for what it gives up.
# Usage: power_cut_test.sh FILE-PARVEX FILE-PARVEX-JOIN. Exit status 77
# (skipped) without root, xfs_io, mkfs.xfs or mkfs.ext4, or where a loop
# device cannot be mounted.
set -eu
splitter=$1
joiner=$2
skip() {
    echo "skipped: $*"
    exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root, to mount file systems on loop devices"
for tool in xfs_io mkfs.xfs mkfs.ext4; do
    command -v "$tool" > /dev/null || skip "needs $tool (Debian packages xfsprogs, e2fsprogs)"
done
work=$(mktemp -d)
mounted=
trap '[ -z "$mounted" ] || umount "$mounted"; rm -rf "$work"' EXIT
head -c 20000000 /dev/urandom > "$work/input"
status=0
for system in xfs ext4; do
    image=$work/$system.img
    folder=$work/$system
    truncate -s 300M "$image"
    mkdir "$folder"
    if [ "$system" = xfs ]; then mkfs.xfs -q "$image"; else mkfs.ext4 -q -F "$image"; fi
    mount -o loop "$image" "$folder" 2> /dev/null || skip "a loop device cannot be mounted here"
    mounted=$folder
    cp "$work/input" "$folder/input"
    printf 'input\n1000000\npart\n' > "$folder/parvex.txt"
    (cd "$folder" && "$splitter" > /dev/null)
    echo older > "$folder/replaced.bin"
    sync -f "$folder" # the pieces and the old OUTPUT on the disk, as after a copy
    (cd "$folder" && "$joiner" part new.bin && "$joiner" -f part replaced.bin && "$joiner" --no-sync part unsynced.bin)
    xfs_io -x -c 'shutdown -f' "$folder"
    umount "$folder"
    mount -o loop "$image" "$folder"
    for output in new.bin replaced.bin; do
        if cmp -s "$work/input" "$folder/$output"; then
            echo "$system: $output whole"
        else
            echo "$system: $output is not the input after the power cut: $(wc -c < "$folder/$output") bytes"
            status=1
        fi
    done
    echo "$system: --no-sync, for comparison: $(wc -c < "$folder/unsynced.bin" 2> /dev/null || echo no) bytes of 20000000"
    umount "$folder"
    mounted=
done
exit "$status"
