# Sourced by the install scripts: installs the Debian packages named, when any is missing.
# A desktop's automatic updates often hold the package manager's lock: wait for it.

install_missing() {
  local missing=() package status
  for package in "$@"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
    [ "$status" = installed ] || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0

  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  local wait=(-o DPkg::Lock::Timeout=1200)
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get "${wait[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get "${wait[@]}" install -y -qq \
    --no-install-recommends "${missing[@]}"
}
