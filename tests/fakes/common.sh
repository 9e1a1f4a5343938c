# Sourced by every fake: the fake machine lives in $HW_FAKE_MACHINE; each call is logged there.
PATH=/usr/bin:/bin
export PATH
M="${HW_FAKE_MACHINE:?HW_FAKE_MACHINE is not set}"
[ -n "$HW_FAKE_DELAY" ] && sleep "$HW_FAKE_DELAY"
fake_log() {
  name=$1; shift
  line="$name"
  for a in "$@"; do line="$line [$a]"; done
  printf '%s\n' "$line" >> "$M/calls.log"
}
