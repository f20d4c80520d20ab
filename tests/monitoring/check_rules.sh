#!/bin/bash
# The kit's rules as promtool reads them: valid, and every alert's unit test passes.
# Exits 77 (skipped) with the reason when promtool is missing.
# Usage: check_rules.sh <kit folder>
set -u
kit=$1
if ! command -v promtool >/dev/null; then
    echo "skipped: promtool is not installed (Debian package prometheus)"
    exit 77
fi
failed=0
promtool check rules "$kit/varnek-rules.yml" || failed=1
# Run from the kit's folder: the test file names its rules file relative to itself.
(cd "$kit" && promtool test rules varnek-rules.test.yml) || failed=1
# One group, in which the rules are evaluated in their order: an alert of another group than
# the figures it reads may see them one evaluation old, and its unit test then passes or fails
# by the order in which the groups happen to run.
groups=$(grep -c '^  - name:' "$kit/varnek-rules.yml")
[ "$groups" -eq 1 ] || { echo "FAIL: $groups rule groups, not one"; failed=1; }
# Every alert of the rules has a test case, and every test case an alert of the rules.
alerts=$(sed -n 's/^ *- alert: //p' "$kit/varnek-rules.yml" | sort -u)
tested=$(sed -n 's/^ *alertname: //p' "$kit/varnek-rules.test.yml" | sort -u)
if [ "$alerts" != "$tested" ]; then
    echo "FAIL: alerts and tested alerts differ:"
    diff <(echo "$alerts") <(echo "$tested")
    failed=1
fi
exit $failed
