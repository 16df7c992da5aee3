#!/usr/bin/env bash
# Installs what the build and the tests need, when it is missing (Debian, as root).
set -euo pipefail

need=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

have_cmd cmake || need+=(cmake)
have_cmd g++ || need+=(g++)
have_cmd make || need+=(make)
have_cmd clang++ || need+=(clang)
have_cmd gencat || need+=(libc-bin)
have_cmd localedef || need+=(libc-bin)
have_cmd python3 || need+=(python3)
have_cmd gzip || need+=(gzip)
have_cmd tar || need+=(tar)
have_cmd cpio || need+=(cpio)
have_cmd bsdtar || need+=(libarchive-tools)
# Extended attributes, ACLs and file capabilities of the end-to-end tests.
have_cmd getfattr || need+=(attr)
have_cmd getfacl || need+=(acl)
have_cmd setcap || [ -x /usr/sbin/setcap ] || [ -x /sbin/setcap ] || need+=(libcap2-bin)
have_pkg zlib1g-dev || need+=(zlib1g-dev)
have_pkg libgtest-dev || need+=(libgtest-dev)
have_pkg libsqlite3-dev || need+=(libsqlite3-dev)
have_pkg libssl-dev || need+=(libssl-dev)
have_cmd ip || need+=(iproute2)
have_cmd openssl || need+=(openssl)
have_pkg libsqlcipher-dev || need+=(libsqlcipher-dev)
have_pkg libsodium-dev || need+=(libsodium-dev)
have_pkg nlohmann-json3-dev || need+=(nlohmann-json3-dev)
have_pkg locales || need+=(locales)
have_cmd man || need+=(man-db)
have_cmd dpkg-shlibdeps || need+=(dpkg-dev)
have_pkg libclang-rt-14-dev || have_pkg libclang-rt-dev || need+=(libclang-rt-dev)

if [ ${#need[@]} -gt 0 ]; then
  echo "deps: installing ${need[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "deps: missing packages (${need[*]}) and not root; install them first" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
