#!/bin/sh
# verify-units.sh SYSTEMD-ANALYZE ROOT THRESHOLD: systemd-analyze verify on velmora-update's units
# in the package unpacked into ROOT, and the system unit's exposure at most THRESHOLD (tenths of
# systemd's scale). verify looks for the programs and manual pages the units name on this
# machine, so the package's are laid over /usr/bin and MANPATH in a mount namespace of this
# script's own. Any remark fails: verify warns of unknown keys and still exits 0.
set -eu
analyze=$1
root=$2
threshold=$3
system_unit=$root/usr/lib/systemd/system/velmora-update@.service
user_unit=$root/usr/lib/systemd/user/velmora-update.service
for unit in "$system_unit" "$user_unit"; do
    [ -f "$unit" ] || { echo "verify-units: no $unit" >&2; exit 1; }
done
runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
# shellcheck disable=SC2016 # the inner shell expands its own variables
unshare --mount -- sh -eu -c '
    analyze=$1 root=$2 threshold=$3 system_unit=$4 user_unit=$5 runtime=$6
    mount -t overlay velmora-package -o lowerdir="$root/usr/bin:/usr/bin" /usr/bin
    export MANPATH="$root/usr/share/man:" XDG_RUNTIME_DIR="$runtime"
    failed=0
    check() { # check WHAT COMMAND...: the command must succeed and say nothing
        what=$1
        shift
        if ! said=$("$@" 2>&1) || [ -n "$said" ]; then
            printf "verify-units: %s:\n%s\n" "$what" "$said" >&2
            failed=1
        fi
    }
    check "systemd-analyze verify $system_unit" "$analyze" verify "$system_unit"
    check "systemd-analyze --user verify $user_unit" "$analyze" --user verify "$user_unit"
    if ! "$analyze" security --offline=yes --threshold="$threshold" "$system_unit" >"$runtime/security" 2>&1; then
        echo "verify-units: $system_unit is exposed above $threshold:" >&2
        grep -v "^ *✓" "$runtime/security" >&2 || true
        failed=1
    fi
    [ "$failed" = 0 ] && echo "verify-units: both units verify cleanly; $(tail -n 1 "$runtime/security")"
    exit "$failed"
' sh "$analyze" "$root" "$threshold" "$system_unit" "$user_unit" "$runtime"
