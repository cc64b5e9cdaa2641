#!/bin/sh
# serviceconfig-check on a sample service directory, a missing one, a broken
# one and bad arguments: what it prints, what it hides, and its exit status.
tool=$1
fixtures=$(dirname "$0")/fixtures
work=$(mktemp -d /tmp/serviceconfig-check-XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect() { grep -qF -- "$2" "$1" || fail "$(basename "$1") lacks: $2"; }
refuse() { grep -qF -- "$2" "$1" && fail "$(basename "$1") shows: $2"; }

"$tool" --help >"$work/help" 2>&1 || fail "--help exit status"
expect "$work/help" "before it is deployed"

cp -r "$fixtures/sample" "$work/sample"
SERVICECONFIG_SAMPLE=$work/sample "$tool" -a 10.1.2.3 --address 10.2.0.1 -a 192.0.2.1 "$work/sample" >"$work/out" 2>&1
status=$?
[ $status -eq 0 ] || { fail "sample exit status $status"; cat "$work/out"; }
out=$work/out
expect "$out" "Configuration read from $work/sample/serviceconfig.xml"
expect "$out" "ports: 10102, secured 10103, file 10105"
expect "$out" "plug-in directory: $work/sample/plugins"
expect "$out" 'option "controller" "idleTimeout" = "30"'
expect "$out" 'option "probe" "enabled" = "true"'
expect "$out" 'configuration "default" (loaded)'
expect "$out" 'variable PATH prepend "/opt/sample/bin"'
expect "$out" 'agent "LinuxAgent" type "collector", data channel 67108864 bytes, headless'
expect "$out" 'option "sampling" "interval" = "5000"'
expect "$out" 'agent "ProbeAgent" type "probe", data channel 524288 bytes, not headless'
expect "$out" 'service "monitor" path "/opt/sample/bin/monitor"'
expect "$out" 'application "/opt/sample/bin/launch" path "/opt/sample/bin" location "/opt/sample"'
expect "$out" 'variable LAUNCH_MODE append "batch"'
expect "$out" 'parameter append "-verbose"'
expect "$out" "1. deny 10.1.0.0 mask 255.255.0.0"
expect "$out" "2. allow this machine's own addresses"
expect "$out" '"operator" authentication OS'
expect "$out" '"robot" authentication MODULE module "/opt/sample/auth.so"'
expect "$out" '"operators": "operator"'
expect "$out" "Security: secured connections on, access lists on"
expect "$out" "keystore password: ********"
expect "$out" 'cipher suites: "SUITE_A" "SUITE_B"'
expect "$out" "10.1.2.3: refused"
expect "$out" "10.2.0.1: served"
expect "$out" "192.0.2.1: refused"
refuse "$out" "do-not-print-me"
[ -s "$work/sample/servicelog.log" ] || fail "no servicelog.log in the service directory"
refuse "$work/sample/servicelog.log" "do-not-print-me"

# A plug-in that fails is reported, and start goes on.
cp -r "$fixtures/sample" "$work/warned"
sed -i 's/loggingLevel="INFORMATION"/loggingLevel="WARNING"/' "$work/warned/serviceconfig.xml"
mkdir -p "$work/warned/plugins/broken/config"
printf '<PluginConfiguration>' >"$work/warned/plugins/broken/config/pluginconfig.xml"
SERVICECONFIG_SAMPLE=$work/warned "$tool" "$work/warned" >"$work/warned.out" 2>"$work/warned.err"
[ $? -eq 0 ] || fail "failing plug-in: exit status not 0"
expect "$work/warned.err" "[WARNING] Failed to load plugin: broken"
expect "$work/warned.out" 'agent "ProbeAgent"'

"$tool" "$work/absent" >"$work/absent.out" 2>&1
[ $? -eq 1 ] || fail "missing directory: exit status not 1"
expect "$work/absent.out" "serviceconfig.xml cannot be read"

mkdir -p "$work/broken"
printf '<AgentControllerConfiguration>\n  <Agent name="cut"' >"$work/broken/serviceconfig.xml"
"$tool" "$work/broken" >"$work/broken.out" 2>&1
[ $? -eq 1 ] || fail "broken document: exit status not 1"
expect "$work/broken.out" "failed to parse"
expect "$work/broken.out" "[SEVERE] Severe error while parsing file=$work/broken/serviceconfig.xml line=2"
expect "$work/broken.out" "[SEVERE] Failure parsing config file"

"$tool" -a 300.1.1.1 "$work/sample" >"$work/badaddr.out" 2>&1
[ $? -eq 2 ] || fail "bad address: exit status not 2"
expect "$work/badaddr.out" "not an IPv4 address: 300.1.1.1"
"$tool" >/dev/null 2>&1
[ $? -eq 2 ] || fail "no directory: exit status not 2"

[ $failures -eq 0 ] && echo "serviceconfig-check: all checks passed"
exit $failures
