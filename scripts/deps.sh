# Sourced by run.sh and test.sh: makes sure Debian packages are present.
# As root the missing ones are installed; otherwise the exact command is
# printed and the calling script stops.
need_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing missing packages: ${missing[*]}"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
    else
        echo "Missing Debian packages. Install them with:"
        echo "  sudo apt-get install -y ${missing[*]}"
        exit 1
    fi
}

# libmicrohttpd (found with pkg-config) and zlib: the HTTP listener and gzip
# of libqxprom.so; GnuTLS, yaml-cpp and libcrypt: its TLS, web configuration
# and bcrypt passwords.
RUN_PACKAGES=(build-essential cmake pkg-config libxerces-c-dev uuid-dev libmicrohttpd-dev zlib1g-dev
    libgnutls28-dev libyaml-cpp-dev libcrypt-dev)
# prometheus: promtool and the server the libqxprom.so tests scrape with;
# openssl and curl: the certificates and clients of its TLS tests.
# dpkg-dev, debhelper, lintian, systemd (systemd-analyze) and python3: the
# package test builds, checks, installs and scrapes the Debian package;
# valgrind: the shared-tables run under memcheck.
TEST_PACKAGES=("${RUN_PACKAGES[@]}" libgtest-dev libgmock-dev clang libclang-rt-14-dev prometheus openssl curl
    dpkg-dev debhelper lintian systemd python3 valgrind)
