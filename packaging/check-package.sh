#!/usr/bin/env bash
# check-package.sh DEB APPSTREAM-ID: checks that a built package holds everything a user of the
# program needs, with the modes and control fields it must have. Names each thing missing on
# standard error and fails once all are listed.
set -euo pipefail

deb=$1
id=$2
[ -f "$deb" ] || { echo "check-package: no package at $deb" >&2; exit 2; }

# "MODE PATH" for every file, as dpkg-deb lists them (./usr/bin/x -> /usr/bin/x).
listing=$(dpkg-deb -c "$deb" | awk '{ sub(/^\./, "", $6); print $1, $6 }')
problems=0

problem() {
    echo "check-package: $*" >&2
    problems=$((problems + 1))
}

expect() { # expect MODE PATH
    local mode
    mode=$(awk -v path="$2" '$2 == path { print $1 }' <<<"$listing")
    if [ -z "$mode" ]; then
        problem "missing $2"
    elif [ "$mode" != "$1" ]; then
        problem "$2 has mode $mode, expected $1"
    fi
}

expect -rwxr-xr-x /usr/bin/velmora-client
expect -rwxr-xr-x /usr/bin/velmora-update
expect -rwxr-xr-x /usr/libexec/velmora-client/velmora-settings
expect -rw-r--r-- /usr/share/applications/velmora-client.desktop
expect -rw-r--r-- "/usr/share/metainfo/$id.metainfo.xml"
expect -rw-r--r-- /usr/share/man/man1/velmora-client.1.gz
expect -rw-r--r-- /usr/share/man/man1/velmora-update.1.gz
# velmora-update as a user's service and as the system's, one instance per settings file.
expect -rw-r--r-- /usr/lib/systemd/user/velmora-update.service
expect -rw-r--r-- /usr/lib/systemd/system/velmora-update@.service
expect -rw-r--r-- /usr/share/doc/velmora-client/copyright
expect -rw-r--r-- /usr/share/doc/velmora-client/changelog.gz
# Every size the panels and menus ask for, so that no desktop scales a picture of another size.
for size in 16 22 24 32 48 64 128 256; do
    expect -rw-r--r-- "/usr/share/icons/hicolor/${size}x${size}/apps/velmora-client.png"
done
expect -rw-r--r-- /usr/share/icons/hicolor/scalable/apps/velmora-client.svg

# velmora-update is for machines without a desktop: it must not need GTK, the web engine or the
# tray's menu library.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work" ./usr/bin/velmora-update 2>/dev/null; then
    desktop=$(objdump -p "$work/usr/bin/velmora-update" |
        awk '$1 == "NEEDED" && $2 ~ /^lib(gtk|gdk|webkit|javascriptcore|dbusmenu)/ { print $2 }')
    [ -z "$desktop" ] || problem "/usr/bin/velmora-update links desktop libraries:" $desktop
fi

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = velmora-client ] || problem "Package is '$(field Package)', expected velmora-client"
# Dependencies come from the binaries (dpkg-shlibdeps): the web engine only the settings
# executable links and the HTTPS library only the programs link must both be named; procps for
# the /bin/kill of the user unit's reload.
for library in libwebkit2gtk-4.1 libcurl4 procps; do
    grep -q "\b$library" <<<"$(field Depends)" || problem "Depends names no $library: '$(field Depends)'"
done
# GNOME users are pointed at the extension that shows the icon; nobody else is made to install it.
[ "$(field Suggests)" = gnome-shell-extension-appindicator ] ||
    problem "Suggests is '$(field Suggests)', expected gnome-shell-extension-appindicator"
grep -q appindicator <<<"$(field Depends) $(field Recommends)" &&
    problem "Depends or Recommends bring GNOME Shell's extension to every desktop"

if [ "$problems" -gt 0 ]; then
    echo "check-package: $deb: $problems problem(s)" >&2
    exit 1
fi
echo "check-package: $deb holds everything ($(wc -l <<<"$listing") entries)"
