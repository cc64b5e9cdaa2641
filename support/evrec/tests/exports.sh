#!/usr/bin/env bash
# Compares the names a shared library exports with the expected list.
# usage: exports.sh <library> <expected-list-file>
set -eu
actual=$(nm -D --defined-only "$1" | awk '$2 ~ /^[TDBVWRGS]$/ {print $3}' | grep -v '^_init$\|^_fini$' | sort)
expected=$(grep -v '^#' "$2" | sed '/^$/d' | sort)
if [ "$actual" != "$expected" ]; then
    echo "exported names of $1 differ from $2:"
    diff <(echo "$expected") <(echo "$actual") || true
    exit 1
fi
