#!/usr/bin/env bash
# check-package.sh CLIENT-DEB SERVER-DEB APPSTREAM-ID: checks that the two built packages hold
# everything a user of the program needs, each its own part, with the modes and control fields
# they must have. Names each thing missing on standard error and fails once all are listed.
set -euo pipefail

client=$1
server=$2
id=$3
for deb in "$client" "$server"; do
    [ -f "$deb" ] || { echo "check-package: no package at $deb" >&2; exit 2; }
done

# "MODE PATH" for every file, as dpkg-deb lists them (./usr/bin/x -> /usr/bin/x).
list() { dpkg-deb -c "$1" | awk '{ sub(/^\./, "", $6); print $1, $6 }'; }
client_listing=$(list "$client")
server_listing=$(list "$server")
problems=0

problem() {
    echo "check-package: $*" >&2
    problems=$((problems + 1))
}

expect_in() { # expect_in LISTING MODE PATH
    local mode
    mode=$(awk -v path="$3" '$2 == path { print $1 }' <<<"$1")
    if [ -z "$mode" ]; then
        problem "missing $3"
    elif [ "$mode" != "$2" ]; then
        problem "$3 has mode $mode, expected $2"
    fi
}
expect() { expect_in "$client_listing" "$@"; }
expect_server() { expect_in "$server_listing" "$@"; }
# A file of the other package here would make the two packages fight over it.
absent() { # absent LISTING PACKAGE PATH
    if awk -v path="$3" '$2 == path { found = 1 } END { exit !found }' <<<"$1"; then
        problem "$3 is in $2"
    fi
}

expect -rwxr-xr-x /usr/bin/velmora-client
expect -rwxr-xr-x /usr/libexec/velmora-client/velmora-settings
expect -rw-r--r-- /usr/share/applications/velmora-client.desktop
expect -rw-r--r-- "/usr/share/metainfo/$id.metainfo.xml"
expect -rw-r--r-- /usr/share/man/man1/velmora-client.1.gz
expect -rw-r--r-- /usr/share/doc/velmora-client/copyright
expect -rw-r--r-- /usr/share/doc/velmora-client/changelog.Debian.gz
# Every size the panels and menus ask for, so that no desktop scales a picture of another size.
for size in 16 22 24 32 48 64 128 256; do
    expect -rw-r--r-- "/usr/share/icons/hicolor/${size}x${size}/apps/velmora-client.png"
done
expect -rw-r--r-- /usr/share/icons/hicolor/scalable/apps/velmora-client.svg

# The server package: the program, its manual page, both units, an example settings file.
expect_server -rwxr-xr-x /usr/bin/velmora-update
expect_server -rw-r--r-- /usr/share/man/man1/velmora-update.1.gz
# velmora-update as a user's service and as the system's, one instance per settings file.
expect_server -rw-r--r-- /usr/lib/systemd/user/velmora-update.service
expect_server -rw-r--r-- /usr/lib/systemd/system/velmora-update@.service
expect_server -rw-r--r-- /usr/share/doc/velmora-update/copyright
expect_server -rw-r--r-- /usr/share/doc/velmora-update/changelog.Debian.gz
expect_server -rw-r--r-- /usr/share/doc/velmora-update/examples/home.toml
for path in /usr/bin/velmora-update /usr/lib/systemd/system/velmora-update@.service \
    /usr/lib/systemd/user/velmora-update.service /usr/share/man/man1/velmora-update.1.gz; do
    absent "$client_listing" velmora-client "$path"
done
for path in /usr/bin/velmora-client /usr/libexec/velmora-client/velmora-settings; do
    absent "$server_listing" velmora-update "$path"
done

# velmora-update is for machines without a desktop: it must not need GTK, the web engine or the
# tray's menu library.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if dpkg-deb --fsys-tarfile "$server" | tar -x -C "$work" ./usr/bin/velmora-update 2>/dev/null; then
    desktop=$(objdump -p "$work/usr/bin/velmora-update" |
        awk '$1 == "NEEDED" && $2 ~ /^lib(gtk|gdk|webkit|javascriptcore|dbusmenu)/ { print $2 }')
    [ -z "$desktop" ] || problem "/usr/bin/velmora-update links desktop libraries:" $desktop
fi

field() { dpkg-deb -f "$client" "$1"; }
server_field() { dpkg-deb -f "$server" "$1"; }
[ "$(field Package)" = velmora-client ] || problem "Package is '$(field Package)', expected velmora-client"
[ "$(server_field Package)" = velmora-update ] ||
    problem "Package is '$(server_field Package)', expected velmora-update"
# Dependencies come from the binaries (dpkg-shlibdeps): the web engine only the settings
# executable links and the HTTPS library only the programs link must both be named; the desktop
# package brings the server package of its own version (an enabled user unit keeps its program).
version=$(field Version)
for library in libwebkit2gtk-4.1 libcurl4 "velmora-update (= $version)"; do
    grep -qF "$library" <<<"$(field Depends)" || problem "Depends names no $library: '$(field Depends)'"
done
# The server package's come from velmora-update alone: no desktop library at all; procps for the
# /bin/kill of the user unit's reload.
for library in libcurl4 libglib2.0-0 procps; do
    grep -qF "$library" <<<"$(server_field Depends)" ||
        problem "velmora-update's Depends names no $library: '$(server_field Depends)'"
done
if grep -qE 'lib(gtk|gdk|webkit|javascriptcore|dbusmenu|x11|xcb|wayland)' <<<"$(server_field Depends)"; then
    problem "velmora-update depends on desktop libraries: '$(server_field Depends)'"
fi
# An upgrade from the one package of 2.0.0 hands its files over to velmora-update.
for relation in Breaks Replaces; do
    [ "$(server_field "$relation")" = "velmora-client (<< $version~)" ] ||
        problem "velmora-update's $relation is '$(server_field "$relation")', expected 'velmora-client (<< $version~)'"
done
# GNOME users are pointed at the extension that shows the icon; nobody else is made to install it.
[ "$(field Suggests)" = gnome-shell-extension-appindicator ] ||
    problem "Suggests is '$(field Suggests)', expected gnome-shell-extension-appindicator"
grep -q appindicator <<<"$(field Depends) $(field Recommends)" &&
    problem "Depends or Recommends bring GNOME Shell's extension to every desktop"

if [ "$problems" -gt 0 ]; then
    echo "check-package: $client, $server: $problems problem(s)" >&2
    exit 1
fi
echo "check-package: $client ($(wc -l <<<"$client_listing") entries) and $server ($(wc -l <<<"$server_listing") entries) hold everything"
