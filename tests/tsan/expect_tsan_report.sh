#!/bin/sh
# Runs a command that must make ThreadSanitizer report a data race on planted_race_value: passes
# only when the command exits non-zero and its output holds that report.
output=$("$@" 2>&1)
status=$?
printf '%s\n' "$output"
if [ "$status" -eq 0 ]; then
  echo "expected a non-zero exit from the sanitizer's report, got 0"
  exit 1
fi
if ! printf '%s\n' "$output" | grep -q "WARNING: ThreadSanitizer: data race"; then
  echo "no data race reported (exit status $status)"
  exit 1
fi
if ! printf '%s\n' "$output" | grep -q "planted_race_value"; then
  echo "the report does not name planted_race_value"
  exit 1
fi
