#!/bin/sh
# What help2man reads as PROGRAM's --help and --version: the same text, but
# in the usage lines, which help2man copies into the synopsis as they are,
# a backslash becomes roff's \e (else '\DIR' would start a roff escape).
#   PROGRAM=... help2man-input.sh --help|--version
"$PROGRAM" "$1" | sed '/^\(Usage\|  or\): /s/\\/\\e/g'
