#!/usr/bin/env bash
# cmake --install of a build into a prefix of this test's, in the GNU layout,
# then run from there: the installed tree finds its libraries by relative
# paths, so it works wherever it lands.
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/cadmeter-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAILED: $*" >&2
    exit 1
}

cmake --install "$build" --prefix "$work/usr" >/dev/null
libdir=$(cd "$work/usr" && compgen -G 'lib*/cadmeter' || compgen -G 'lib/*/cadmeter' || true)
[ -n "$libdir" ] || fail "no private library folder: $(cd "$work" && find . | sort)"
expected="./usr/bin/Cadmeter
./usr/bin/cadmeter_exporter
./usr/etc/default/cadmeter-exporter
./usr/lib/systemd/system/cadmeter-exporter.service
./usr/$libdir/libprocsift.so
./usr/$libdir/libqxc.so
./usr/$libdir/libqxprom.so
./usr/share/doc/cadmeter/examples/prometheus-scrape.yml
./usr/share/man/man1/Cadmeter.1
./usr/share/man/man1/cadmeter_exporter.1"
files=$(cd "$work" && find . -type f | sort)
[ "$files" = "$(sort <<<"$expected")" ] || fail "installed: $files"

# Moved elsewhere, the programs still find their libraries.
mv "$work/usr" "$work/moved"
bin=$work/moved/bin
out=$(QXC_INTERVAL=100 QXC_SAMPLES=1 QXC_COUNTERS=C10030 QXC_OUTPUT= "$bin/Cadmeter" 2>&1) || fail "Cadmeter: $out"
grep -q '<ContiguousObservation.*C10030' <<<"$out" || fail "Cadmeter sampled nothing: $out"
"$bin/cadmeter_exporter" --version | grep -q '^cadmeter_exporter, version ' || fail "--version"
# The library refuses the address: it was loaded from the private folder.
status=0
err=$("$bin/cadmeter_exporter" --web.listen-address=nowhere 2>&1 >/dev/null) || status=$?
[ $status -eq 1 ] || fail "status $status: $err"
grep -q '^qxprom: QXC_LISTEN="nowhere"' <<<"$err" || fail "libqxprom.so not loaded: $err"
grep -q '^ExecStart=.*/bin/cadmeter_exporter \$ARGS$' "$work/moved/lib/systemd/system/cadmeter-exporter.service" ||
    fail "the unit has no ExecStart"
echo "installed, moved and run"
