#!/usr/bin/env bash
# run.sh's reading of file settings: relative names are taken in the
# caller's directory, absolute ones and QXC_SCRIPT=- stay as they are.
. "$1"
failures=0
check() { [ "$2" = "$3" ] || { echo "FAIL: $1 is \"$2\", expected \"$3\""; failures=$((failures + 1)); }; }
cd /usr || exit 1
export QXC_OUTPUT=samples.xml QXC_SCRIPT=- QXC_MESSAGE_LOG=/var/x.lengths
absolute_setting_paths
check QXC_OUTPUT "$QXC_OUTPUT" /usr/samples.xml
check QXC_SCRIPT "$QXC_SCRIPT" -
check QXC_MESSAGE_LOG "$QXC_MESSAGE_LOG" /var/x.lengths
unset QXC_OUTPUT QXC_SCRIPT QXC_MESSAGE_LOG
export QXC_SCRIPT=../s/run.txt QXC_OUTPUT=-
absolute_setting_paths
check QXC_SCRIPT "$QXC_SCRIPT" /usr/../s/run.txt
check QXC_OUTPUT "$QXC_OUTPUT" /usr/-
check "unset QXC_MESSAGE_LOG" "${QXC_MESSAGE_LOG-unset}" unset
exit $failures
