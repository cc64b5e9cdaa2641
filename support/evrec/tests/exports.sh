#!/usr/bin/env bash
# Checks that a library exports every required name and nothing outside the
# required and allowed lists.  Names a sanitizer adds and weak instances of
# C++ library templates (which the standard headers mark visible) are not
# part of a library's C face and are left out.
# usage: exports.sh <library> <required-list> [<allowed-list>...]
set -eu
lib=$1
required=$2
shift 2
list() { grep -hv '^#' "$@" | sed '/^$/d' | sort -u; }
actual=$(nm -D --defined-only "$lib" |
    awk '$2 ~ /^[TDBVWRGSi]$/ && $3 !~ /^__(odr_asan|asan|ubsan|tsan|sancov)/ && !($2 ~ /^[VW]$/ && $3 ~ /^_Z/) {print $3}' |
    grep -v '^_init$\|^_fini$' | sort -u)
missing=$(comm -23 <(list "$required") <(echo "$actual"))
extra=$(comm -13 <(list "$required" "$@") <(echo "$actual"))
[ -z "$missing" ] || { echo "$lib does not export:"; echo "$missing"; }
[ -z "$extra" ] || { echo "$lib exports names it should not:"; echo "$extra"; }
[ -z "$missing$extra" ]
