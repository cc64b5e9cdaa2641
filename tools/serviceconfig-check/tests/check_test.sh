#!/bin/sh
# serviceconfig-check on a sample service directory, on one with a mistake in
# every line, on a missing and a broken one, and with bad arguments: what it
# prints, what it hides, its exit status, and that it writes nothing into the
# directory it checks, the fallback log directory or its temporary folder.
tool=$1
example=$2
fixtures=$(dirname "$0")/fixtures
work=$(mktemp -d "${TMPDIR:-/tmp}/serviceconfig-check-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
# The tool's own temporary folder goes here, so that its removal is seen.
mkdir "$work/tmp"
export TMPDIR=$work/tmp
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect() { grep -qF -- "$2" "$1" || fail "$(basename "$1") lacks: $2"; }
refuse() { grep -qF -- "$2" "$1" && fail "$(basename "$1") shows: $2"; }
# Every file below a directory with its size and contents.
snapshot() { (cd "$1" && find . -print0 | sort -z | xargs -0 ls -ld --time-style=+ | awk '{print $1, $5, $NF}' &&
              find . -type f -print0 | sort -z | xargs -0 cat | cksum); }
# Whether a fallback log holds a message about this test's documents (other
# programs may write there meanwhile, so only our own names count).
fallback_mentions() { cat /tmp/VELDQXC/servicelog.log /tmp/servicelog.log 2>/dev/null | grep -qF -- "$work"; }
# Prints TEXT COUNT times.
repeat() { n=0; while [ $n -lt "$2" ]; do printf '%s' "$1"; n=$((n + 1)); done; }
untouched() { # directory, snapshot before
    [ "$(snapshot "$1")" = "$2" ] || fail "$1 was changed by the check"
    [ -z "$(ls -A "$TMPDIR")" ] || fail "the check left $(ls -A "$TMPDIR") in its temporary folder"
}

"$tool" --help >"$work/help" 2>&1 || fail "--help exit status"
expect "$work/help" "before it is deployed"
expect "$work/help" "--strict"

cp -r "$fixtures/sample" "$work/sample"
before=$(snapshot "$work/sample")
SERVICECONFIG_SAMPLE=$work/sample "$tool" --strict -a 10.1.2.3 --address 10.2.0.1 -a 192.0.2.1 \
    --log "$work/check.log" "$work/sample" >"$work/out" 2>&1
status=$?
[ $status -eq 0 ] || { fail "sample exit status $status with --strict"; cat "$work/out"; }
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
refuse "$out" "warning:"
untouched "$work/sample" "$before"
expect "$work/check.log" "Service starting"
refuse "$work/check.log" "do-not-print-me"

# The shipped example configuration is complete and clean.
cp -r "$example" "$work/example"
QX_SERVICE_HOME=$work/example "$tool" --strict "$work/example" >"$work/example.out" 2>&1 ||
    { fail "the example configuration does not pass --strict"; cat "$work/example.out"; }

# A mistake in every line: each is named with its file and line; the
# configuration still starts, so only --strict fails.
cp -r "$fixtures/mistakes" "$work/mistakes"
before=$(snapshot "$work/mistakes")
SERVICECONFIG_SAMPLE=$work/mistakes "$tool" "$work/mistakes" >"$work/mistakes.out" 2>"$work/mistakes.err"
[ $? -eq 0 ] || fail "mistakes without --strict: exit status not 0"
SERVICECONFIG_SAMPLE=$work/mistakes "$tool" --strict "$work/mistakes" >/dev/null 2>"$work/strict.err"
[ $? -eq 1 ] || fail "mistakes with --strict: exit status not 1"
expect "$work/strict.err" "problems reported (--strict)"
untouched "$work/mistakes" "$before"
doc=$work/mistakes/serviceconfig.xml
while IFS='|' read -r line text; do
    expect "$work/mistakes.err" "$doc:$line: warning: $text"
done <<'LINES'
3|<AgentControllerConfiguration port="http">: not a port number (digits, 1 to 65535); the service reads it as 0
3|<AgentControllerConfiguration securedPort="70000">: not a port number
3|<AgentControllerConfiguration loggingLevel="INFO">: accepted values are "DEBUG", "INFORMATION", "HARMLESS", "WARNING", "MINOR", "CRITICAL", "SEVERE", "FATAL" (exactly, in capitals as shown); the service reads any other text as "FATAL"
3|<AgentControllerConfiguration loggingDetail="high">: accepted values are "HIGH"
3|<AgentControllerConfiguration> has no attribute "colour"; the service ignores it
5|unknown element <Agnet>
6|<Agent dataChannelSize="16MB">: not a size
6|<Agent client="headless">: accepted values are "HEADLESS"
7|<Agent> lacks "name"; the element creates no agent
7|<Agent dataChannelSize="2048M">: not a size
9|<Variable position="before">: accepted values are "append", "prepend", "replace"
11|<Service> lacks "path"; the element creates no service
13|<Deny mask="255.255.255.300">: not an address of four numbers 0-255
14|<Deny mask="abc">: not an address of four numbers 0-255
15|<Deny net="10.3.0.1">: has bits set outside the mask 255.255.0.0
16|<Deny mask="255.0.255.0">: the one bits of a mask must be contiguous
17|<Deny host="10.4.0.0/16">: begins with a digit but is not an address
18|<Deny> has neither "host" nor both "net" and "mask"; it denies every host in its place
21|<Allow> outside <Hosts>; the service ignores it
22|<Parameter> outside <Application>; the parameter is stored nowhere
23|<Security> lacks "keystorePassword"; secured connections are switched off
23|<Security aclEnabled="yes">: accepted values are "TRUE", "FALSE"
23|<Security cipherSuites="A, B">: items are split at commas and kept as written
24|<UserDefinition> has no attribute "authenticationModulePath"; the service ignores it (the attribute is spelt "autheticationModulePath")
26|<Member name="nobody"> names no user defined before it
LINES
expect "$work/mistakes.err" "$work/mistakes/plugins/needy/config/pluginconfig.xml:2: warning: requires plug-in \"absent\", but $work/mistakes/plugins/absent/config/pluginconfig.xml is missing"
expect "$work/mistakes.err" "[WARNING] Failed to load plugin: needy"
expect "$work/mistakes.err" "[WARNING] Unrecognized element: Agnet"
# Values that are right are not warned about.
refuse "$work/mistakes.err" 'filePort='
refuse "$work/mistakes.err" 'name="big"'

# One mistake per document, each of which makes the service do other than
# the document says (an access entry it cannot understand, a name matched
# only in part before, a configuration that is not defined, a variable the
# environment refuses or that passes the budget): --strict exits 1 on each,
# and names it.
appends='<!DOCTYPE AgentControllerConfiguration [
<!ENTITY v "<Variable name=&#34;LIBS&#34; value=&#34;/opt/lib/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa&#34;/>">
<!ENTITY t "&v;&v;&v;&v;&v;&v;&v;&v;&v;&v;"> <!ENTITY h "&t;&t;&t;&t;&t;&t;&t;&t;&t;&t;">
<!ENTITY k "&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;">]>'
mkdir "$work/shared" && chmod 0777 "$work/shared"
n=0
while IFS='|' read -r prolog body text; do
    n=$((n + 1))
    mkdir -p "$work/one-$n"
    [ "$prolog" = appends ] && prolog=$appends
    body=$(printf '%s' "$body" | sed "s|WORK|$work|g")
    text=$(printf '%s' "$text" | sed "s|WORK|$work|g")
    printf '%s\n<AgentControllerConfiguration %s</AgentControllerConfiguration>\n' "$prolog" "$body" \
        >"$work/one-$n/serviceconfig.xml"
    "$tool" --strict "$work/one-$n" >"$work/one-$n.out" 2>&1
    status=$?
    [ $status -eq 1 ] || fail "document $n ($text): --strict exit status $status, not 1"
    expect "$work/one-$n.out" "$text"
done <<'DOCUMENTS'
|><Hosts><Deny net="10.5.0.0"/><Allow host="ALL"/></Hosts>|[SEVERE] Configuration file element 'Deny' net="10.5.0.0" does not have 'host' or both 'net' and 'mask': it denies every host
|><Hosts><Deny Host="10.6.2.3"/><Allow host="ALL"/></Hosts>|<Deny> has no attribute "Host"; the service cannot tell what the entry means: it denies every host in its place
|><Hosts><Deny host="10.6.2.3" mask="255.255.0.0"/></Hosts>|[SEVERE] Configuration file element 'Deny' host="10.6.2.3" mask="255.255.0.0" has 'host' together with 'net' or 'mask'
|><Hosts><Allow host="192.0.2.300"/></Hosts>|<Allow host="192.0.2.300">: begins with a digit but is not an address of four numbers 0-255; it allows no host in its place
|><Hosts><Allow net="10.1.300.0" mask="255.255.255.0"/></Hosts>|[SEVERE] Configuration file element 'Allow' net="10.1.300.0" mask="255.255.255.0" is neither an address nor a host name: it allows no host
|><Hosts><Deny host="local"/><Allow host="ALL"/></Hosts>|<Deny host="local">: "ALL" and "LOCAL" are written in capitals
|><Deny host="10.7.0.1"/>|[SEVERE] Configuration file element 'Deny' host="10.7.0.1" is outside 'Hosts': it denies no host
|activeConfiguration="Default"><Agent name="a"/>|[SEVERE] Configuration Default is not defined: it is not loaded
|activeConfiguration="default-debug"><Agent name="a"/>|[SEVERE] Configuration default-debug is not defined: it is not loaded
|><Agent name="collector"/><Agent name="collector"><Option type="t" name="n" value="v"/></Agent>|[WARNING] Agent collector is already defined in configuration default
|><Application executable="run" path="p" location="l"/><Application executable="run" path="q" location="m"/>|[WARNING] Application run is already defined in configuration default
|><AgentControllerEnvironment><Variable name="SAMPLE=MODE" value="x"/></AgentControllerEnvironment>|[SEVERE] Variable SAMPLE=MODE ignored: the name of an environment variable may not be empty or hold '='
|><AgentControllerEnvironment><Variable name="LD_LIBRARY_PATH" value="/opt/lib:" position="append"/></AgentControllerEnvironment>|<Variable value="/opt/lib:">: an empty entry in a list of directories would mean the working directory
|><UserDefinition name="bob"/><GroupDefinition name="g"/><Member name="bobby"/>|<Member name="bobby"> names no user defined before it
|><Hosts><deny host="10.6.2.3"/><Allow host="ALL"/></Hosts>|[SEVERE] Configuration file element 'deny' host="10.6.2.3" is neither 'Allow' nor 'Deny': it denies every host
|><Hosts><DENY host="10.6.2.3"/><Allow host="ALL"/></Hosts>|unknown element <DENY> inside <Hosts>, neither <Allow> nor <Deny>; it denies every host in its place
|><Hosts><Allow net="10.1.2.0" mask="255.0.0.0"/></Hosts>|[SEVERE] Configuration file element 'Allow' net="10.1.2.0" mask="255.0.0.0" has bits of 'net' outside 'mask': it allows no host
|><Hosts><Deny net="10.1.2.0" mask="255.255.0.255"/><Allow host="ALL"/></Hosts>|[SEVERE] Configuration file element 'Deny' net="10.1.2.0" mask="255.255.0.255" has a 'mask' whose one bits are not contiguous from the left: it denies every host
|><Hosts><Deny host="::ffff:10.6.2.3"/><Allow host="ALL"/></Hosts>|[SEVERE] Configuration file element 'Deny' host="::ffff:10.6.2.3" is neither an address nor a host name: it denies every host
|><Hosts><Deny host="0x7f.1"/><Allow host="ALL"/></Hosts>|[SEVERE] Configuration file element 'Deny' host="0x7f.1" is neither an address nor a host name: it denies every host
|><Hosts><Deny host="010.0.0.1"/><Allow host="ALL"/></Hosts>|<Deny host="010.0.0.1">: a number with a leading 0, which the service reads as decimal (10.0.0.1) and other programs as octal
|><Security provider="p" keystoreManager="m" keystore="/k" keystorePassword="s" aclEnabled="true"/>|[SEVERE] Configuration file element 'Security' aclEnabled="true" is neither aclEnabled="TRUE" nor aclEnabled="FALSE": access lists are switched on
|><Security provider="p" keystoreManager="m" keystore="/k" keystorePassword="s" aclenabled="TRUE"/>|<Security> has no attribute "aclenabled"; the service reads it as a misspelt "aclEnabled": access lists are switched on
|><Security provider="p" keystoreManager="m" keystore="/k" aclEnabled="TRUE"/>|[SEVERE] Configuration file element 'Security' lacks 'keystorePassword': secured connections are switched off
|><UserDefinition name="bob" authenticationType="deny"/>|[SEVERE] User bob: authenticationType="deny" is not authenticationType="OS", "MODULE" or "DENY": the user is denied
|><UserDefinition name="bob"/><UserDefinition name="bob" authenticationType="DENY"/>|[WARNING] User bob is already defined: this definition denies the user
|><AgentControllerEnvironment><Variable name="Path" value="/opt/bin" position="replace"/></AgentControllerEnvironment>|<Variable name="Path">: the service sets a variable of exactly this name, not PATH
|><AgentControllerEnvironment><Variable name="PATH " value="/opt/bin" position="replace"/></AgentControllerEnvironment>|<Variable name="PATH ">: the service sets a variable of exactly this name, not PATH
|loggingDirectory="logs">|<AgentControllerConfiguration loggingDirectory="logs">: not an absolute path
|loggingDirectory="WORK/shared">|<AgentControllerConfiguration loggingDirectory="WORK/shared">: others may write into the directory, so they can remove or replace the service log
|><Hosts><Allow host="ALL"/><Deny host="10.6.2.3"/></Hosts>|host list entry 2 (deny 10.6.2.3 mask 255.255.255.255) never decides: entry 1 (allow every host) matches every peer it could match first
|><Hosts><Allow net="10.0.0.0" mask="255.0.0.0"/><Deny net="10.1.0.0" mask="255.255.0.0"/></Hosts>|host list entry 2 (deny 10.1.0.0 mask 255.255.0.0) never decides: entry 1 (allow 10.0.0.0 mask 255.0.0.0)
|><Hosts><Deny host="LOCAL"/><Allow host="127.0.0.1"/></Hosts>|host list entry 2 (allow 127.0.0.1 mask 255.255.255.255) never decides: entry 1 (deny this machine's own addresses)
|><Agent name="a" configuration="Default"/>|configurations "Default" and "default" differ only in case or blanks; the service keeps them apart
|><UserDefinition name="bob"/><UserDefinition name="Bob "/>|users "bob" and "Bob " differ only in case or blanks
|><AgentControllerEnvironment><Variable name="LD_LIBRARY_PATH" value="/opt/lib;" position="replace"/></AgentControllerEnvironment>|<Variable value="/opt/lib;">: an empty entry in a list of directories would mean the working directory
appends|><AgentControllerEnvironment>&k;&k;&k;&k;&k;&k;&k;&k;&k;</AgentControllerEnvironment>|[SEVERE] Variable LIBS ignored: the value its definitions give passes the limit
DOCUMENTS

# A plug-in that fails is reported, and start goes on.
cp -r "$fixtures/sample" "$work/warned"
mkdir -p "$work/warned/plugins/broken/config"
printf '<PluginConfiguration>' >"$work/warned/plugins/broken/config/pluginconfig.xml"
SERVICECONFIG_SAMPLE=$work/warned "$tool" "$work/warned" >"$work/warned.out" 2>"$work/warned.err"
[ $? -eq 0 ] || fail "failing plug-in: exit status not 0"
expect "$work/warned.err" "[WARNING] Failed to load plugin: broken"
expect "$work/warned.out" 'agent "ProbeAgent"'
SERVICECONFIG_SAMPLE=$work/warned "$tool" --strict "$work/warned" >/dev/null 2>&1
[ $? -eq 1 ] || fail "failing plug-in with --strict: exit status not 1"

"$tool" "$work/absent" >"$work/absent.out" 2>&1
[ $? -eq 1 ] || fail "missing directory: exit status not 1"
expect "$work/absent.out" "serviceconfig.xml cannot be read"

# A document that does not parse: the reason with line and column, and no
# fallback log is written.
mkdir -p "$work/broken"
printf '<AgentControllerConfiguration>\n  <Agent name="cut"' >"$work/broken/serviceconfig.xml"
before=$(snapshot "$work/broken")
"$tool" --log "$work/broken.log" "$work/broken" >"$work/broken.out" 2>&1
[ $? -eq 1 ] || fail "broken document: exit status not 1"
expect "$work/broken.out" "failed to parse"
expect "$work/broken.out" "[SEVERE] Severe error while parsing file=$work/broken/serviceconfig.xml line=2"
expect "$work/broken.out" "[SEVERE] Failure parsing config file"
refuse "$work/broken.out" "Server failed to start"
untouched "$work/broken" "$before"
fallback_mentions && fail "the check wrote to a fallback log"

# A named pipe as the service document is refused at once, not waited on.
mkdir -p "$work/piped"
mkfifo "$work/piped/serviceconfig.xml"
timeout 20 "$tool" "$work/piped" >"$work/piped.out" 2>&1
[ $? -eq 1 ] || fail "pipe as the service document: exit status not 1"
expect "$work/piped.out" "[WARNING] Configuration document is not a regular file: $work/piped/serviceconfig.xml"

# Start-tag lines, swallowed text, entries past the depth the service reads,
# host names it cannot resolve, repeated requirements: each named at the
# line where the element or the attribute starts, and --strict fails.
mkdir -p "$work/lines/plugins/twice/config" "$work/lines/plugins/one/config"
{
    printf '<AgentControllerConfiguration>\n'
    printf '  <Plugin path="%s/lines/plugins"/>\n' "$work"
    printf '  <Agent\n      name="wide"\n      dataChannelSize="4MB"/>\n'
    printf '  <Service\n      name="lonely"/>\n'
    printf '  <Option type="t" name="n"\n      value="a%%20b%%20c"/>\n'
    printf '  <Hosts><Allow host="peer.example.org."/></Hosts>\n'
    printf '  <Agent name = "spaced"\n      dataChannelSize =\n      "8MB"/>\n'
    repeat '<Group>' 100
    printf '<Hosts><Deny host="ALL"/></Hosts>'
    repeat '</Group>' 100
    printf '\n</AgentControllerConfiguration>\n'
} >"$work/lines/serviceconfig.xml"
printf '<PluginConfiguration requires="one, one two one"/>\n' >"$work/lines/plugins/twice/config/pluginconfig.xml"
printf '<PluginConfiguration/>\n' >"$work/lines/plugins/one/config/pluginconfig.xml"
"$tool" --strict "$work/lines" >"$work/lines.out" 2>"$work/lines.err"
[ $? -eq 1 ] || fail "start-tag lines: exit status not 1 with --strict"
doc=$work/lines/serviceconfig.xml
while IFS='|' read -r line text; do
    expect "$work/lines.err" "$doc:$line: warning: $text"
done <<'LINES'
5|<Agent dataChannelSize="4MB">: not a size
6|<Service> lacks "path"
9|<Option value="a%20b%20c">: "%20b%" is replaced by the value of a variable
10|<Allow host="peer.example.org.">: a host name that ends with a dot
12|<Agent dataChannelSize="8MB">: not a size
14|<Hosts> nested deeper than the 100 elements the service reads
14|<Deny> nested deeper than the 100 elements the service reads; it is read as if inside <Group>
LINES
expect "$work/lines.err" "$work/lines/plugins/twice/config/pluginconfig.xml:1: warning: requires plug-in \"one\" more than once"
# Alike findings of one line are made once.
[ "$(grep -c 'more than once' "$work/lines.err")" -eq 1 ] || fail "a name given three times is not reported once"

# An element an entity reference brings in is named at the reference's line,
# not at some earlier tag of the same name; CRLF line ends count once.
mkdir -p "$work/entity"
printf '<!DOCTYPE AgentControllerConfiguration [<!ENTITY ag "<Agent name=\047e\047 dataChannelSize=\047ENT\047/>">]>\r\n<AgentControllerConfiguration>\r\n  <Agent\r\n    name="a" dataChannelSize="CRLF"/>\r\n  &ag;\r\n</AgentControllerConfiguration>\r\n' \
    >"$work/entity/serviceconfig.xml"
"$tool" "$work/entity" >/dev/null 2>"$work/entity.err"
expect "$work/entity.err" "$work/entity/serviceconfig.xml:4: warning: <Agent dataChannelSize=\"CRLF\">"
expect "$work/entity.err" "$work/entity/serviceconfig.xml:5: warning: <Agent dataChannelSize=\"ENT\">"

# Exactly the documents start read are checked: a linked plug-in folder is
# refused by the scan and by requirements alike and never checked, and a
# plug-in directory a plug-in names does not replace the one start scanned.
mkdir -p "$work/read/plugins/needs/config" "$work/read/elsewhere/config" "$work/read/other/unread/config" \
    "$work/read/plugins/mover/config"
printf '<AgentControllerConfiguration><Plugin path="%s/read/plugins"/></AgentControllerConfiguration>\n' "$work" \
    >"$work/read/serviceconfig.xml"
printf '<PluginConfiguration requires="linked"/>\n' >"$work/read/plugins/needs/config/pluginconfig.xml"
printf '<PluginConfiguration><Agent name="l" dataChannelSize="LINKED"/></PluginConfiguration>\n' \
    >"$work/read/elsewhere/config/pluginconfig.xml"
ln -s "$work/read/elsewhere" "$work/read/plugins/linked"
printf '<PluginConfiguration><Plugin path="%s/read/other"/></PluginConfiguration>\n' "$work" \
    >"$work/read/plugins/mover/config/pluginconfig.xml"
printf '<PluginConfiguration><Agent name="u" dataChannelSize="UNREAD"/></PluginConfiguration>\n' \
    >"$work/read/other/unread/config/pluginconfig.xml"
"$tool" --strict "$work/read" >"$work/read.out" 2>"$work/read.err"
[ $? -eq 1 ] || fail "linked plug-in folder: exit status not 1 with --strict"
expect "$work/read.err" "[WARNING] Refusing plugin folder that is a link: linked"
expect "$work/read.err" "[WARNING] Failed to load plugin: needs"
expect "$work/read.err" "$work/read/plugins/linked:0: warning: a link in the plug-in directory"
refuse "$work/read.err" "LINKED"
refuse "$work/read.err" "UNREAD"

# Relative paths lead where they did when the check began: a relative
# plug-in directory is checked, --log lands beside, and a relative TMPDIR
# is left empty.
mkdir -p "$work/rel/conf/plugins/sized/config" "$work/rel/tmp"
printf '<AgentControllerConfiguration><Plugin path="conf/plugins"/></AgentControllerConfiguration>\n' \
    >"$work/rel/conf/serviceconfig.xml"
printf '<PluginConfiguration><Agent name="s" dataChannelSize="4MB"/></PluginConfiguration>\n' \
    >"$work/rel/conf/plugins/sized/config/pluginconfig.xml"
(cd "$work/rel" && TMPDIR=tmp "$tool" --strict --log check.log conf >"$work/rel.out" 2>"$work/rel.err")
[ $? -eq 1 ] || fail "relative plug-in directory: exit status not 1 with --strict"
expect "$work/rel.err" 'conf/plugins/sized/config/pluginconfig.xml:1: warning: <Agent dataChannelSize="4MB">'
[ -s "$work/rel/check.log" ] || fail "a relative --log did not land in the folder the check began in"
[ ! -e "$work/rel/conf/plugins/check.log" ] || fail "a relative --log landed in the checked configuration"
[ -z "$(ls -A "$work/rel/tmp")" ] || fail "a relative TMPDIR kept $(ls -A "$work/rel/tmp")"

# A plug-in that fails leaves nothing in effect; requirements that nest too
# deep end with a SEVERE line; documents that expand past the bound fail.
mkdir -p "$work/bounded"
printf '<AgentControllerConfiguration><Plugin path="%s/bounded/plugins"/></AgentControllerConfiguration>\n' \
    "$work" >"$work/bounded/serviceconfig.xml"
mkdir -p "$work/bounded/plugins/grants/config"
printf '<PluginConfiguration><Hosts><Allow host="ALL"/></Hosts><Agent name="a" name="b"/></PluginConfiguration>\n' \
    >"$work/bounded/plugins/grants/config/pluginconfig.xml"
"$tool" --strict -a 192.0.2.1 "$work/bounded" >"$work/bounded.out" 2>"$work/bounded.err"
[ $? -eq 1 ] || fail "failed and deep plug-ins: exit status not 1 with --strict"
expect "$work/bounded.err" "[WARNING] Failed to load plugin: grants"
expect "$work/bounded.out" "192.0.2.1: refused"
refuse "$work/bounded.out" "allow every host"
# The service document's own requirement reaches a chain from its head.
mkdir -p "$work/deep"
printf '<AgentControllerConfiguration><Plugin path="%s/deep/plugins"/><PluginConfiguration requires="p0"/></AgentControllerConfiguration>\n' \
    "$work" >"$work/deep/serviceconfig.xml"
i=0
while [ $i -lt 40 ]; do
    mkdir -p "$work/deep/plugins/p$i/config"
    printf '<PluginConfiguration requires="p%d"/>\n' $((i + 1)) >"$work/deep/plugins/p$i/config/pluginconfig.xml"
    i=$((i + 1))
done
mkdir -p "$work/deep/plugins/p40/config"
printf '<PluginConfiguration/>\n' >"$work/deep/plugins/p40/config/pluginconfig.xml"
"$tool" "$work/deep" >"$work/deep.out" 2>&1
[ $? -eq 1 ] || fail "requirements nested too deep: exit status not 1"
expect "$work/deep.out" "[SEVERE] Plugin p32 not loaded: plugin requirements nest deeper than 32 plugins"
mkdir -p "$work/bomb"
{
    printf '<!DOCTYPE AgentControllerConfiguration [<!ENTITY o "'
    repeat "<Option type='t' name='n' value='v'/>" 9
    printf '"><!ENTITY p "'
    repeat '&o;' 100
    printf '">]><AgentControllerConfiguration>'
    repeat '&p;' 99
    printf '</AgentControllerConfiguration>\n'
} >"$work/bomb/serviceconfig.xml"
timeout 60 "$tool" "$work/bomb" >"$work/bomb.out" 2>&1
[ $? -eq 1 ] || fail "entity expansion past the bound: exit status not 1"
expect "$work/bomb.out" "entity expansions"

# The documents are checked in the order start applied them: the plug-in the
# service document requires defines the user before its member joins.
mkdir -p "$work/order/plugins/users/config"
printf '<AgentControllerConfiguration><Plugin path="%s/order/plugins"/><GroupDefinition name="g"/>\n<PluginConfiguration requires="users"/>\n<Member name="bob"/></AgentControllerConfiguration>\n' \
    "$work" >"$work/order/serviceconfig.xml"
printf '<PluginConfiguration><UserDefinition name="bob"/></PluginConfiguration>\n' \
    >"$work/order/plugins/users/config/pluginconfig.xml"
"$tool" --strict "$work/order" >"$work/order.out" 2>"$work/order.err" ||
    fail "applied order: a member of a user a requirement defines is reported ($(cat "$work/order.err"))"
expect "$work/order.out" '"g": "bob"'

# Elements one reference brings in by the thousand: each finding, and each
# message of the service, once (250 000 of each before).
mkdir -p "$work/alike"
{
    printf '<!DOCTYPE AgentControllerConfiguration [<!ENTITY x "'
    repeat '<X/>' 250
    printf '">]><AgentControllerConfiguration>\n'
    repeat '&x;' 1000
    printf '\n</AgentControllerConfiguration>\n'
} >"$work/alike/serviceconfig.xml"
"$tool" --strict "$work/alike" >/dev/null 2>"$work/alike.err"
[ $? -eq 1 ] || fail "alike findings: exit status not 1 with --strict"
[ "$(grep -c 'unknown element <X>' "$work/alike.err")" -eq 1 ] || fail "alike findings: not made once"
[ "$(grep -c 'Unrecognized element: X' "$work/alike.err")" -eq 1 ] || fail "alike messages: not logged once"
expect "$work/alike.err" "249999 repeated messages of $work/alike/serviceconfig.xml were logged once"

"$tool" -a 300.1.1.1 "$work/sample" >"$work/badaddr.out" 2>&1
[ $? -eq 2 ] || fail "bad address: exit status not 2"
expect "$work/badaddr.out" "not an IPv4 address: 300.1.1.1"
"$tool" --log >/dev/null 2>&1
[ $? -eq 2 ] || fail "--log without a file: exit status not 2"
"$tool" >/dev/null 2>&1
[ $? -eq 2 ] || fail "no directory: exit status not 2"

[ $failures -eq 0 ] && echo "serviceconfig-check: all checks passed"
exit $failures
