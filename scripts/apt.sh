# shellcheck shell=bash
# need_packages PKG...: installs the Debian packages that are not installed
# yet, with sudo when not run as root.
need_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# need_listed_packages FILE [PKG...]: need_packages for the packages FILE
# names, one a line (blank lines and lines beginning with # skipped), and
# for PKG....
need_listed_packages() {
  local file=$1
  shift
  local listed
  mapfile -t listed < <(grep -Ev '^[[:space:]]*(#|$)' "$file")
  need_packages "${listed[@]}" "$@"
}
