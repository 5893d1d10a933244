#!/bin/sh
# Writes the manual page OUT of PROGRAM (section 1, NAME line SUMMARY) with help2man, from the
# program's own --help and --version. The examples of --help (the lines under "Examples:" up to
# the next blank line) become the page's EXAMPLES section, one example a line: help2man alone
# would fill them into one paragraph, which no one can copy from.
set -eu
help2man=$1
program=$2
summary=$3
out=$4
examples=$("$program" --help | awk '
    /^Examples:$/ { on = 1; next }
    on && /^$/ { exit }
    on { sub(/^ +/, ""); gsub(/\\/, "\\\\"); gsub(/-/, "\\-"); print }')
if [ -n "$examples" ]; then
    printf '[=EXAMPLES]\n.nf\n%s\n.fi\n' "$examples" > "$out.examples"
    "$help2man" --no-info --section=1 --name="$summary" --include="$out.examples" \
        --output="$out" "$program"
else
    "$help2man" --no-info --section=1 --name="$summary" --output="$out" "$program"
fi
