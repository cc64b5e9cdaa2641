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

# libmicrohttpd and zlib: the HTTP listener and gzip of libqxprom.so.
RUN_PACKAGES=(build-essential cmake libxerces-c-dev uuid-dev libmicrohttpd-dev zlib1g-dev)
# prometheus: promtool and the server the libqxprom.so tests scrape with.
# valgrind: the agent's runs with its libraries under memcheck.
TEST_PACKAGES=("${RUN_PACKAGES[@]}" libgtest-dev libgmock-dev clang libclang-rt-14-dev prometheus valgrind)
