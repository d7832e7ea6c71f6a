#!/bin/sh
# The round trip on the file systems of sticks, as FUSE mounts them from
# Debian's packages: exFAT (exfat-fuse) and NTFS (ntfs-3g). exFAT has neither
# a rename that does not replace nor hard links, and folds letters' case:
# each new file claims its name by creating it exclusively, and pieces
# copied in another case are found. NTFS through FUSE has links but no
# rename that does not replace. FAT's limit of a file's size is told up
# front, whether the kernel or FUSE mounts it. (Debian's FUSE FAT, fusefat,
# numbers a file anew each time its name is looked up again, fails a write
# that meets a read of the same file, and loses the bytes of a renamed file
# past 128 KiB: no program's round trip holds on it.) Usage:
# removable_media_test.sh FILE-PARVEX-SPLIT FILE-PARVEX-JOIN. Exit status 77
# (skipped), saying why, without root, /dev/fuse or the tools, or where a
# FUSE file system cannot be mounted.
set -eu
split=$1
join=$2
skip() {
    echo "skipped: $*"
    exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root, to mount file systems"
[ -c /dev/fuse ] || skip "needs /dev/fuse"
for tool in mkfs.exfat mount.exfat-fuse losetup; do
    command -v "$tool" > /dev/null || skip "needs $tool (Debian packages exfatprogs, exfat-fuse)"
done
work=$(mktemp -d)
mounted=
loop=
cleanup() {
    [ -z "$mounted" ] || umount "$mounted" 2> /dev/null || true
    [ -z "$loop" ] || losetup -d "$loop" 2> /dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
unmount() { # the stick at $stick, and its loop device where it has one
    umount "$stick"
    mounted=
    [ -z "$loop" ] || losetup -d "$loop"
    loop=
}
system=exFAT
fail() {
    echo "$system: $*"
    exit 1
}
head -c 3000000 /dev/urandom > "$work/in"
mkdir "$work/pieces"
"$split" -q --no-sums -b 700000 "$work/in" "$work/pieces/in"
image=$work/exfat.img
stick=$work/stick
mkdir "$stick"
truncate -s 64M "$image"
mkfs.exfat "$image" > /dev/null 2>&1 || skip "mkfs.exfat failed"
loop=$(losetup -f --show "$image" 2> /dev/null) || skip "no loop device to be had"
mount.exfat-fuse "$loop" "$stick" > /dev/null 2>&1 || skip "exFAT cannot be mounted through FUSE here"
mounted=$stick

# New files, their names taken without a rename that replaces.
"$split" -q -b 700000 --recovery 2 "$work/in" "$stick/in" || fail "the split failed"
[ "$(ls "$stick" | wc -l)" = 9 ] || fail "the split left $(ls "$stick")"
if "$split" -q -b 700000 "$work/in" "$stick/in" 2> "$work/err"; then fail "an earlier set was written over"; fi
grep -q 'exists: another set of this PREFIX is there' "$work/err" || fail "$(cat "$work/err")"
"$split" -q -f -b 700000 --recovery 2 "$work/in" "$stick/in" || fail "the split with -f failed"
rm "$stick/in0002.pvx"
"$join" -q --repair "$stick/in" 2> "$work/err" || fail "the repair failed: $(cat "$work/err")"
"$join" "$stick/in" "$stick/out" || fail "the join failed"
cmp -s "$stick/out" "$work/in" || fail "the join is not the input"

# Pieces copied in upper case, or in mixed cases, with no list: found as the folder finds them.
rm "$stick"/*
for number in 1 2 3 4 5; do cp "$work/pieces/in000$number.pvx" "$stick/IN000$number.PVX"; done
"$join" -q "$stick/in" "$stick/out" || fail "the pieces in upper case were not found"
cmp -s "$stick/out" "$work/in" || fail "the join of the pieces in upper case is not the input"
rm "$stick"/*
for number in 1 2 3 4 5; do
    case $number in 1) name=in0001.pvx ;; 3) name=In0003.pvx ;; *) name=IN000$number.PVX ;; esac
    cp "$work/pieces/in000$number.pvx" "$stick/$name"
done
"$join" -q "$stick/in" "$stick/out" || fail "the pieces in mixed cases were not found"
cmp -s "$stick/out" "$work/in" || fail "the join of the pieces in mixed cases is not the input"

# With their list, in upper case: exfat-fuse keeps a node for each spelling,
# so a byte changed through one is seen only through that one: the pieces
# are read as the folder spells them, and the damage is found and mended.
rm "$stick"/*
mkdir "$work/listed"
"$split" -q -b 700000 --recovery 1 "$work/in" "$work/listed/in"
for number in 1 2 3 4 5; do cp "$work/listed/in000$number.pvx" "$stick/IN000$number.PVX"; done
cp "$work/listed/in.sha256" "$work/listed/in.r000.pvr" "$work/listed/in.r001.pvr" "$stick"
"$join" -q --check "$stick/in" || fail "the pieces in upper case with their list were not found whole"
printf 'X' | dd of="$stick/IN0003.PVX" bs=1 seek=1000 conv=notrunc 2> /dev/null
if "$join" -q --check "$stick/in" 2> "$work/err"; then fail "a byte changed in IN0003.PVX was not seen"; fi
grep -q 'IN0003.PVX: damaged' "$work/err" || fail "the damage was named as: $(cat "$work/err")"
"$join" -q --repair "$stick/in" 2> "$work/err" || fail "the upper-case piece was not repaired: $(cat "$work/err")"
"$join" "$stick/in" "$stick/out" || fail "the repaired upper-case pieces did not join"
cmp -s "$stick/out" "$work/in" || fail "the join of the repaired upper-case pieces is not the input"

unmount
echo "exFAT: split, repaired and joined; pieces in any case found, and one damaged in upper case mended"

# NTFS through ntfs-3g: no unnamed files nor a rename that does not replace,
# so a rebuilt piece takes its name by a link and the hidden name's removal,
# which FUSE keeps as a second link while the file is open.
image=$work/ntfs.img
stick=$work/ntfs
mkdir "$stick"
truncate -s 64M "$image"
system=NTFS
if command -v mkntfs > /dev/null && command -v ntfs-3g > /dev/null && mkntfs -F -Q "$image" > /dev/null 2>&1 &&
    loop=$(losetup -f --show "$image" 2> /dev/null) && ntfs-3g "$loop" "$stick" > /dev/null 2>&1; then
    mounted=$stick
    "$split" -q -b 700000 --recovery 2 "$work/in" "$stick/in" || fail "the split failed"
    rm "$stick/in0002.pvx"
    printf 'X' | dd of="$stick/in0004.pvx" bs=1 seek=1000 conv=notrunc 2> /dev/null
    "$join" -q --repair "$stick/in" 2> "$work/err" || fail "the repair failed: $(cat "$work/err")"
    "$join" -q --check "$stick/in" || fail "the repaired set is not whole"
    "$join" "$stick/in" "$stick/out" || fail "the join failed"
    cmp -s "$stick/out" "$work/in" || fail "the join is not the input"
    unmount
    echo "NTFS: split, a lost piece and a damaged one repaired, and joined"
else
    [ -z "$loop" ] || losetup -d "$loop"
    loop=
    echo "NTFS: skipped, as mkntfs and ntfs-3g (Debian package ntfs-3g) are not here or cannot mount it"
fi

# FAT, through the kernel where it has it and through FUSE (fusefat): no
# file there holds 4 GiB, which the split tells before it writes anything,
# naming -b fat32.
image=$work/fat.img
truncate -s 64M "$image"
if ! command -v mkfs.vfat > /dev/null || ! mkfs.vfat "$image" > /dev/null 2>&1; then
    echo "FAT: skipped, as mkfs.vfat (Debian package dosfstools) is not here or failed"
    exit 0
fi
system=FAT
fat_limit_holds() { # HOW: the FAT at $stick refuses a piece of 4 GiB up front, and takes fat32
    head -c 1 /dev/zero | "$split" -b 4G - "$stick/p" 2> "$work/err" && fail "FAT ($1) took a piece of 4 GiB"
    grep -q 'on a FAT file system, whose files hold 4294967295 bytes at most.*give -b fat32' "$work/err" ||
        fail "FAT ($1): $(cat "$work/err")"
    [ -z "$(ls "$stick")" ] || fail "the refused split left $(ls "$stick") on FAT ($1)"
    head -c 1 /dev/zero | "$split" -q -b fat32 - "$stick/p" || fail "-b fat32 was refused on FAT ($1)"
    rm "$stick"/*
    umount "$stick"
    mounted=
    echo "FAT ($1): a piece of 4 GiB refused before anything was written, and -b fat32 taken"
}
stick=$work/fat
mkdir "$stick"
if mount -o loop "$image" "$stick" 2> /dev/null; then
    mounted=$stick
    fat_limit_holds "the kernel's"
else
    echo "FAT (the kernel's): skipped, as this kernel cannot mount it"
fi
stick=$work/fusefat
mkdir "$stick"
if command -v fusefat > /dev/null && fusefat -o rw+ "$image" "$stick" > /dev/null 2>&1; then
    mounted=$stick
    fat_limit_holds "fusefat"
else
    echo "FAT (fusefat): skipped, as fusefat is not here or cannot mount it"
fi
