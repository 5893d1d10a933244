#!/bin/sh
# Writes the manual page OUT of PROGRAM (section 1, NAME line SUMMARY) with help2man, from the
# program's own --help and --version, and the page's other sections from EXTRA (a help2man
# include file: FILES, EXIT STATUS, EXAMPLES, SEE ALSO, written by hand). Made from the help:
# - the examples of --help (the lines under "Examples:" up to the next blank line) become the
#   page's EXAMPLES section, one example a line (help2man alone would fill them into one
#   paragraph, which no one can copy from);
# - for a program with commands (a "Commands:" list in its help), a COMMANDS section with a
#   subsection per command: its synopsis, what it does and its options, from 'PROGRAM COMMAND
#   --help';
# - the help's "Exit status:" list becomes the EXIT STATUS section (and leaves the description).
set -eu
help2man=$1
program=$2
summary=$3
out=$4
extra=${5:-}

include=$out.h2m
: > "$include"
[ -n "$extra" ] && [ -f "$extra" ] && cat "$extra" > "$include"

# Text for troff: backslashes and hyphens escaped, a leading dot or quote made harmless. (Built
# character by character: what a backslash means in gsub's replacement differs between awks.)
roff='
    function roff(text,    out, i, c) {
        out = ""
        for (i = 1; i <= length(text); i++) {
            c = substr(text, i, 1)
            if (c == "\\") out = out "\\e"
            else if (c == "-") out = out "\\-"
            else out = out c
        }
        if (out ~ /^[.\047]/) out = "\\&" out
        return out
    }'

help=$("$program" --help)

examples=$(printf '%s\n' "$help" | awk "$roff"'
    /^Examples:$/ { on = 1; next }
    on && /^$/ { exit }
    on { sub(/^ +/, ""); print roff($0) }')
if [ -n "$examples" ]; then
    printf '[=EXAMPLES]\n.nf\n%s\n.fi\n' "$examples" >> "$include"
fi

commands=$(printf '%s\n' "$help" | awk '
    /^Commands:$/ { on = 1; next }
    on && /^$/ { exit }
    on && /^  [a-z]/ { print $1 }')
if [ -n "$commands" ]; then
    printf '[COMMANDS]\n' >> "$include"
    for command in $commands; do
        "$program" "$command" --help | awk "$roff"'
            NR == 1 { sub(/^Usage: /, ""); print ".SS \"" roff($0) "\""; part = "text"; next }
            /^$/ { if (verbatim) { print ".fi"; verbatim = 0 } part = ""; next }
            /^Options:$/ { part = "options"; next }
            part == "text" && /^  / {
                if (!verbatim) { print ".nf"; verbatim = 1 }
                sub(/^ +/, ""); print roff($0); next
            }
            part == "text" {
                if (verbatim) { print ".fi"; verbatim = 0 }
                print roff($0); next
            }
            part == "options" && /^  -/ {
                for (i = 1; i <= NF && $i ~ /^-/; i++) {
                    name = $i; sub(/,$/, "", name)
                    if (name == "-h" || name == "--help") continue
                    names = names (names == "" ? "" : ", ") "\\fB" roff(name) "\\fR"
                }
            }
            END { if (names != "") print ".PP\nOptions: " names "." }' >> "$include"
    done
fi

statuses=$(printf '%s\n' "$help" | awk "$roff"'
    /^Exit status:$/ { on = 1; next }
    on && /^$/ { exit }
    on && /^ *[0-9]+  / { n = $1; sub(/^ *[0-9]+  +/, ""); print ".TP\n.B " n "\n" roff($0); next }
    on { sub(/^ +/, ""); print roff($0) }')
if [ -n "$statuses" ]; then
    printf '[=EXIT STATUS]\n%s\n' "$statuses" >> "$include"
fi

"$help2man" --no-info --section=1 --name="$summary" --include="$include" --output="$out" \
    "$program"
# The exit statuses stand in their own section now: not once more inside the description.
if [ -n "$statuses" ]; then
    awk '
        /^\.SS "Exit status:"$/ { skip = 1; next }
        skip && /^\.S[HS] / { skip = 0 }
        !skip { print }' "$out" > "$out.tmp"
    mv "$out.tmp" "$out"
fi
