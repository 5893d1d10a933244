#!/bin/sh
# Writes help2man's include file for PROGRAM to OUT: the examples of PROGRAM's --help (the lines
# under "Examples:" up to the next blank line) as the manual page's EXAMPLES section, one example
# a line. help2man alone would fill them into one paragraph, which no one can copy from.
# A program without examples gets an empty include file.
set -eu
program=$1
out=$2
examples=$("$program" --help | awk '
    /^Examples:$/ { on = 1; next }
    on && /^$/ { exit }
    on { sub(/^ +/, ""); gsub(/\\/, "\\\\"); gsub(/-/, "\\-"); print }')
if [ -n "$examples" ]; then
    printf '[=EXAMPLES]\n.nf\n%s\n.fi\n' "$examples" > "$out"
else
    : > "$out"
fi
