# shellcheck shell=bash
# A bed's name and record, for testbed.sh and the beds made on it (bash;
# sourced): the options --name before the verb, and /run/orchtb/NAME/bed
# (see testbed.sh), which BED names.

# The value of KEY $1 in the record $BED.
bed_get() { sed -n "s/^$1=//p" "$BED" 2>/dev/null | head -n 1; }

# The node numbers of the bed, in order.
node_numbers() { awk '$1 == "host" && $2 ~ /^[0-9]+$/ { print $2 }' "$BED" 2>/dev/null; }

# The options --name NAME before the verb: NAME from the last one, and in
# NAME_WORDS the words that they take, for the caller to shift.
name_options() {
    NAME_WORDS=0
    while [ $# -gt 0 ] && [ "$1" = --name ]; do
        # shellcheck disable=SC2034  # the caller's
        NAME=${2:?--name needs a name}
        shift 2
        NAME_WORDS=$((NAME_WORDS + 2))
    done
}
