#!/usr/bin/env bash
# Runs one stage of `make test` and says how long it took, so that a CI log shows where
# the time goes.
set -uo pipefail
name=$1
shift
start=$(date +%s)
"$@"
status=$?
echo "== stage '$name': $(( $(date +%s) - start )) s (exit $status)"
exit "$status"
