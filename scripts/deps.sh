#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail
PKGS=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libarchive-dev libcurl4-openssl-dev libyaml-cpp-dev
  libfmt-dev libcli11-dev libssl-dev libisal-dev libdeflate-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nginx-light curl wrk hyperfine bsdextrautils libarchive-tools pigz
  docker.io docker-compose busybox-static postgresql-15 slapd ldap-utils perl
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  # The host needs the database and directory binaries for the test containers,
  # not services of its own: no cluster, no slapd configuration, no service start.
  echo "slapd slapd/no_configuration boolean true" | debconf-set-selections
  mkdir -p /etc/postgresql-common
  grep -qs '^create_main_cluster' /etc/postgresql-common/createcluster.conf ||
    echo 'create_main_cluster = false' >> /etc/postgresql-common/createcluster.conf
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d && chmod 755 /usr/sbin/policy-rc.d
  apt-get update -q
  apt-get install -y -q -o Dpkg::Options::=--force-confdef \
    -o Dpkg::Options::=--force-confold "${missing[@]}"
  rm -f /usr/sbin/policy-rc.d
fi
