#!/usr/bin/env bash
# The Debian package, end to end: built from this tree with dpkg-buildpackage,
# lintian without an error or a warning, then installed with dpkg -i into a
# copy-on-write view of this machine (an overlay of / in a mount namespace of
# this test's own: the machine itself, and whoever else uses it, see nothing
# of it), where the unit passes systemd-analyze verify and security, the
# installed exporter is started on a loopback port and scraped, a second one
# on the same port ends with status 1 and one line, and dpkg -r leaves only
# the configuration and the enablement link, dpkg --purge nothing; then
# installed with apt-get as the README says, and again over an edited
# configuration, which is kept.
#   package_test.sh SOURCE_DIR
# Status 77 (skipped, with the reason) where a tool it needs is missing.
set -euo pipefail

skip() {
    echo "SKIPPED: $*"
    exit 77
}

if [ "${1:-}" = --inside ]; then
    inside=1
    shift
fi
src=$(cd "$1" && pwd)

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# ---- Inside the private mount namespace: install, run, remove ----------------
if [ -n "${inside:-}" ]; then
    # A step that fails without its own message still says where.
    set -E
    trap 'echo "FAILED: status $? at line $LINENO: $BASH_COMMAND" >&2' ERR
    work=$2
    deb=$3
    root=$work/ovl/merged
    mount -t tmpfs tmpfs "$work/ovl"
    mkdir "$work/ovl/upper" "$work/ovl/work" "$root"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$work/ovl/upper,workdir=$work/ovl/work" "$root" ||
        skip "this machine's root cannot be the lower layer of an overlay"
    for d in proc sys dev; do
        mount --rbind "/$d" "$root/$d"
    done
    mkdir -p "$root/tmp/package-test"
    mount -t tmpfs tmpfs "$root/tmp/package-test"
    cp "$deb" "$root/tmp/package-test/"
    inroot() { chroot "$root" "$@"; }
    name=cadmeter-exporter
    unit=/lib/systemd/system/$name.service

    inroot dpkg -i "/tmp/package-test/$(basename "$deb")" || fail "dpkg -i"
    mapfile -t shipped < <(inroot dpkg -L "$name" | while read -r f; do [ -d "$root$f" ] || echo "$f"; done)
    mapfile -t conffiles < <(inroot dpkg-query -W -f='${Conffiles}\n' "$name" | awk 'NF {print $1}')
    for f in /usr/bin/cadmeter_exporter /usr/bin/Cadmeter "$unit" /etc/default/$name \
        /usr/share/man/man1/cadmeter_exporter.1.gz /usr/share/man/man1/Cadmeter.1.gz; do
        [ -e "$root$f" ] || fail "$f is not installed"
    done
    [ "${conffiles[*]}" = /etc/default/$name ] || fail "conffiles: ${conffiles[*]}"
    for lib in libprocsift.so libqxc.so libqxprom.so; do
        compgen -G "$root/usr/lib/*/cadmeter/$lib" >/dev/null || fail "$lib is not installed"
    done

    # The unit as installed.
    inroot systemd-analyze verify "$unit" || fail "systemd-analyze verify $unit"
    security=$(inroot systemd-analyze security --offline=yes --threshold=20 "$unit" 2>&1) ||
        fail "systemd-analyze security rates it above 2.0: $(tail -n 1 <<<"$security")"
    grep -q "Overall exposure level for $name.service: [01]\.[0-9] OK\|: 2\.0 OK" <<<"$security" ||
        fail "security: $(tail -n 1 <<<"$security")"
    echo "$(tail -n 1 <<<"$security")"
    for line in DynamicUser=yes Restart=on-failure NoNewPrivileges=yes ProtectSystem=strict ProtectHome=read-only \
        PrivateTmp=yes SystemCallFilter=@system-service; do
        grep -qx "$line" "$root$unit" || fail "the unit lacks $line"
    done
    for option in ProtectProc ProcSubset PrivateNetwork PrivateUsers PrivateDevices InaccessiblePaths TemporaryFileSystem; do
        ! grep -q "^$option=" "$root$unit" || fail "the unit sets $option=, which hides what the exporter reads"
    done

    # The installed agent finds its default libraries through its run path.
    agent=$(chroot "$root" env QXC_INTERVAL=100 QXC_SAMPLES=1 QXC_COUNTERS=C10030 /usr/bin/Cadmeter 2>&1) ||
        fail "Cadmeter: $agent"
    grep -q '<ContiguousObservation.*C10030' <<<"$agent" || fail "Cadmeter sampled nothing: $agent"

    # The installed exporter, started directly (not by systemd, which does
    # not run here) the way its unit starts it: an unprivileged user, no new
    # privileges, the unit's one capability in the bounding and ambient
    # sets. A mount below a folder that user may not enter shows why that
    # capability is there: measured with it, missing without it.
    # The program's version is the package's, its build date the changelog's
    # (SOURCE_DATE_EPOCH): one version, a reproducible date.
    expected=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
    built=$(date -u -d "@$(dpkg-parsechangelog -l "$src/debian/changelog" -S Timestamp)" +%Y%m%d-%H:%M:%S)
    version=$(inroot /usr/bin/cadmeter_exporter --version)
    [ "$(head -n 1 <<<"$version" | sed 's/ (revision: .*//')" = "cadmeter_exporter, version $expected" ] ||
        fail "--version says $version; the package is $expected"
    [ "$(tail -n 1 <<<"$version")" = "  build date: $built" ] || fail "--version: $version; changelog date $built"
    private=/tmp/package-test/private
    mkdir -m 0700 "$root$private" "$root$private/data"
    mount -t tmpfs -o size=4m tmpfs "$root$private/data"
    user=(--reuid=61234 --regid=61234 --clear-groups --no-new-privs)
    with_capability=(--inh-caps=-all,+dac_read_search --ambient-caps=-all,+dac_read_search
        --bounding-set=-all,+dac_read_search)
    without=(--inh-caps=-all --bounding-set=-all)
    exporter=""
    trap '[ -z "$exporter" ] || kill $exporter 2>/dev/null || true' EXIT
    # start_exporter PORT SETPRIV-OPTIONS...: runs it until its first sample
    # is scraped into $scrape; $exporter is its pid.
    start_exporter() {
        local port=$1
        shift
        # chroot and setpriv exec it: $! is the exporter's own pid.
        chroot "$root" setpriv "${user[@]}" "$@" /usr/bin/cadmeter_exporter --web.listen-address=127.0.0.1:$port \
            --collector.interval=300ms --collector.processes=pid --collector.max-series=1000000 \
            >"$work/exporter.out" 2>"$work/exporter.err" &
        exporter=$!
        scrape=""
        for _ in $(seq 300); do
            scrape=$(python3 - "$port" <<'PY' || true
import sys, urllib.request
print(urllib.request.urlopen("http://127.0.0.1:%s/metrics" % sys.argv[1], timeout=5).read().decode())
PY
)
            grep -q '^cadmeter_exporter_samples_total [1-9]' <<<"$scrape" && return 0
            kill -0 $exporter 2>/dev/null || fail "the exporter ended: $(cat "$work/exporter.err")"
            sleep 0.2
        done
        fail "no sample scraped"
    }
    stop_exporter() {
        kill -TERM $exporter
        local status=0
        wait $exporter || status=$?
        exporter=""
        [ $status -eq 0 ] || fail "the exporter ended with status $status on SIGTERM"
    }
    free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
    mount_series="^cadmeter_mount_total_space_bytes{mountpoint=\"$private/data\"} 4194304\$"

    port=$(free_port)
    start_exporter "$port" "${with_capability[@]}"
    grep -q '^cadmeter_memory_total_bytes [1-9]' <<<"$scrape" || fail "no memory total"
    grep -q '^cadmeter_process_id{pid="1",' <<<"$scrape" || fail "root's process 1 is not seen"
    grep -q "$mount_series" <<<"$scrape" || fail "the mount below a 0700 folder is not measured"
    grep -q "^cadmeter_build_info{version=\"$expected\",revision=\"[^\"]*\",builddate=\"$built\"} 1\$" \
        <<<"$scrape" || fail "build info: $(grep build_info <<<"$scrape")"
    # A second one on the same port: status 1 and one line.
    status=0
    inroot /usr/bin/cadmeter_exporter --web.listen-address=127.0.0.1:$port >/dev/null 2>"$work/busy.err" || status=$?
    [ $status -eq 1 ] || fail "busy port: status $status"
    [ "$(wc -l <"$work/busy.err")" -eq 1 ] || fail "busy port: $(cat "$work/busy.err")"
    stop_exporter

    start_exporter "$(free_port)" "${without[@]}"
    ! grep -q "$mount_series" <<<"$scrape" || fail "measured without the capability: it is not needed"
    stop_exporter

    # What setpriv does not apply, the unit's system-call filter and address
    # families: every call the installed exporter makes while it samples and
    # is scraped is one @system-service allows and @privileged and
    # @resources lack (a denied one fails with EPERM, unseen), and each of
    # its sockets is AF_INET or AF_INET6.
    if command -v strace >/dev/null; then
        port=$(free_port)
        # It ends by itself after its samples (strace's pid is the one known
        # here), scraped once meanwhile.
        strace -f -qq -o "$work/trace" chroot "$root" setpriv "${user[@]}" "${with_capability[@]}" \
            /usr/bin/cadmeter_exporter --web.listen-address=127.0.0.1:$port --collector.interval=300ms \
            --collector.samples=15 >/dev/null 2>"$work/traced.err" &
        tracer=$!
        trap 'kill $tracer 2>/dev/null || true' EXIT
        scraped=""
        for _ in $(seq 600); do
            if python3 - "$port" <<'PY' 2>/dev/null | grep -q '^cadmeter_exporter_samples_total [1-9]'; then
import sys, urllib.request
print(urllib.request.urlopen("http://127.0.0.1:%s/metrics" % sys.argv[1], timeout=5).read().decode())
PY
                scraped=1
                break
            fi
            kill -0 $tracer 2>/dev/null || break
            sleep 0.2
        done
        status=0
        wait $tracer || status=$?
        [ $status -eq 0 ] || fail "the traced exporter ended with status $status: $(cat "$work/traced.err")"
        [ -n "$scraped" ] || fail "the traced exporter was not scraped"
        # chroot and setpriv exec into the exporter: its calls are those after its execve.
        sed -n '/ execve("\/usr\/bin\/cadmeter_exporter"/,$p' "$work/trace" >"$work/exporter.trace"
        calls=$(awk '{print $2}' "$work/exporter.trace" | grep -o '^[a-z_][a-z0-9_]*' | sort -u)
        [ -n "$calls" ] || fail "no call of the exporter traced"
        group() {
            inroot systemd-analyze syscall-filter "$1" | awk '/^@/ {next} NF && $1 !~ /^#/ {print $1}' |
                while read -r c; do case $c in @*) group "$c" ;; *) echo "$c" ;; esac; done
        }
        allowed=$(comm -23 <(group @system-service | sort -u) <( (group @privileged; group @resources) | sort -u))
        denied=$(comm -23 <(echo "$calls") <(echo "$allowed") | tr '\n' ' ')
        [ -z "$denied" ] || fail "the unit's SystemCallFilter= denies what the exporter calls: $denied"
        families=$(grep -o ' socket(AF_[A-Z0-9]*' "$work/exporter.trace" | sort -u | grep -v 'AF_INET6\?$' || true)
        [ -z "$families" ] || fail "the unit's RestrictAddressFamilies= denies $families"
        echo "system calls of the exporter within the unit's filter: $(wc -w <<<"$calls")"
    else
        echo "strace is not installed: the unit's system-call filter is not checked against the exporter"
    fi
    trap - EXIT

    # Removed: only the configuration stays; purged: nothing.
    inroot dpkg -r "$name" >/dev/null || fail "dpkg -r"
    [ "$(inroot dpkg-query -W -f='${db:Status-Abbrev}' "$name")" = "rc " ] || fail "not in config-files state"
    for f in "${shipped[@]}"; do
        if [ "$f" = /etc/default/$name ]; then
            [ -e "$root$f" ] || fail "dpkg -r removed the configuration $f"
        else
            [ ! -e "$root$f" ] || fail "dpkg -r left $f"
        fi
    done
    [ -z "$(ls -A "$root"/usr/lib/*/cadmeter 2>/dev/null)" ] || fail "dpkg -r left the library folder"
    # Everything else on the machine is as before, but for dpkg's records
    # and caches (and /run, a tmpfs where systemd-analyze wrote above): the
    # overlay's upper layer holds every file changed. A removal keeps the
    # configuration and the enablement, so that a reinstall runs as before.
    changed() {
        (cd "$work/ovl/upper" && find . \( -path ./var/lib/dpkg -o -path ./var/log -o -path ./var/cache \
            -o -path ./tmp -o -path ./run -o -path ./var/lib/systemd/deb-systemd-helper-enabled \
            -o -path ./var/lib/systemd/deb-systemd-helper-masked \) -prune -o ! -type d -print) |
            sed 's/^\.//' | sort | tr '\n' ' '
    }
    kept="/etc/default/$name /etc/systemd/system/multi-user.target.wants/$name.service "
    [ "$(changed)" = "$kept" ] || fail "dpkg -r left $(changed), not $kept"
    inroot dpkg --purge "$name" >/dev/null || fail "dpkg --purge"
    [ -z "$(changed)" ] || fail "dpkg --purge left $(changed)"
    [ ! -e "$root/etc/default/$name" ] || fail "dpkg --purge left /etc/default/$name"
    left=$(find "$root/etc/systemd" -name "$name*" 2>/dev/null)
    [ -z "$left" ] || fail "dpkg --purge left $left"
    inroot dpkg-query -W "$name" >/dev/null 2>&1 && fail "still known to dpkg after --purge"

    # The README's steps: apt-get install of the file (its dependencies from
    # the machine's own), then the package again over an edited
    # configuration, which is kept.
    chroot "$root" sh -c "cd /tmp/package-test && apt-get install -y ./$(basename "$deb")" \
        >"$work/apt.log" 2>&1 || fail "apt-get install: $(tail -n 3 "$work/apt.log")"
    [ "$(inroot dpkg-query -W -f='${db:Status-Abbrev}' "$name")" = "ii " ] || fail "apt-get install: not installed"
    echo 'ARGS="--collector.interval=15s"' >>"$root/etc/default/$name"
    inroot dpkg -i "/tmp/package-test/$(basename "$deb")" >/dev/null </dev/null || fail "dpkg -i over an edited configuration"
    grep -qx 'ARGS="--collector.interval=15s"' "$root/etc/default/$name" || fail "the edited configuration was replaced"
    inroot dpkg --purge "$name" >/dev/null || fail "dpkg --purge after apt-get install"
    echo "installed, run, scraped, removed and purged"
    exit 0
fi

# ---- Outside: build, lintian, then the namespace ----------------------------
for tool in dpkg-buildpackage dh lintian systemd-analyze unshare chroot python3; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (packages dpkg-dev, debhelper, lintian, systemd)"
done
[ "$(id -u)" -eq 0 ] || skip "installing into a private overlay of / needs root"
unshare --mount --propagation private true 2>/dev/null || skip "no private mount namespace can be made here"

work=$(mktemp -d "${TMPDIR:-/tmp}/cadmeter-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/src" "$work/ovl"
# The tree as a user's clone has it: tracked and new files, no build folders.
if git -C "$src" rev-parse --show-toplevel >/dev/null 2>&1; then
    (cd "$src" && git ls-files -z --cached --others --exclude-standard |
        xargs -0 cp --parents -t "$work/src" 2>/dev/null) || true
else
    (cd "$src" && tar --exclude='./build*' --exclude='./obj-*' -cf - .) | tar -C "$work/src" -xf -
fi
[ -f "$work/src/debian/control" ] || fail "the tree has no debian/ folder"

echo "== dpkg-buildpackage"
if ! (cd "$work/src" && DEB_BUILD_OPTIONS="parallel=4 nocheck" dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1); then
    tail -n 40 "$work/build.log"
    fail "dpkg-buildpackage"
fi
deb=$(ls "$work"/cadmeter-exporter_*.deb)

echo "== lintian"
lint=$(lintian --fail-on error,warning "$work"/*.changes 2>&1 | grep -v 'running with root privileges' || true)
if grep -q '^[EW]: ' <<<"$lint"; then
    echo "$lint"
    fail "lintian has errors or warnings"
fi
lintian --fail-on error,warning "$work"/*.changes >/dev/null 2>&1 || fail "lintian: $lint"

echo "== dpkg -i into a private overlay of this machine"
status=0
unshare --mount --propagation private "$0" --inside "$src" "$work" "$deb" || status=$?
exit $status
