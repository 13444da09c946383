#!/bin/sh
# SPDX-License-Identifier: MIT
# The package's postinst and postrm against a udev of the test's making: a private
# /run with udev's control socket and a udevadm that logs its calls and knows one
# bridge. Each script must trigger that bridge's serial ports, and no tty outside it.
# Needs root for the private mount namespace; skips (77) without it.
# Usage: MaintainerScripts.sh PACKAGING_DIR
set -eu
packaging=$1
if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
    echo "skipped: needs root and a private mount namespace"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat >"$work/bin/udevadm" <<'FAKE'
#!/bin/sh
echo "$*" >>"$UDEVADM_LOG"
case "$*" in
*--dry-run*idVendor=0e6a*) echo /sys/devices/pci0000:00/0000:00:14.0/usb1/1-2 ;;
esac
FAKE
chmod +x "$work/bin/udevadm"

for step in "postinst configure" "postrm remove"; do
    set -- $step
    log="$work/$1.log"
    : >"$log"
    unshare -m sh -c '
        mount -t tmpfs none /run && mkdir /run/udev &&
        python3 -c "import socket; socket.socket(socket.AF_UNIX).bind(\"/run/udev/control\")" &&
        PATH="$0/bin:$PATH" UDEVADM_LOG="$1" sh "$2" "$3"' "$work" "$log" "$packaging/$1" "$2"
    if ! grep -q -- "--subsystem-match=tty --parent-match=/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2" "$log"; then
        echo "$1 did not trigger the bridge's serial ports:"; cat "$log"; exit 1
    fi
    if grep -- "--subsystem-match=tty" "$log" | grep -vq -- "--parent-match="; then
        echo "$1 triggered ttys outside the bridge:"; cat "$log"; exit 1
    fi
done
echo "postinst and postrm trigger only the bridge's ports"
