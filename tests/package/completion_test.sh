#!/usr/bin/env bash
# Completes command lines with the bash completion of veskorin and veskorind
# and compares what is offered with what each case expects.
#   completion_test.sh COMPLETION_DIR [VESKORIND [BRIDGE]]
# With the programs, each one's completion offers every option that its
# --help shows.
set -uo pipefail

# Names come from --lists-file alone, whatever the machine's /etc/veskorin holds.
export VESKORIN_NAMES=
source "$1/veskorin"
source "$1/veskorind"
source "$1/veskorin-bridge"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
touch rules.txt capture.pcap capture.pcapng notes.md
mkdir run
printf '# names\n2 blocklist\n1 udp-senders\n' >run/names

failed=0
# check 'LINE' 'EXPECTED': completes the last word of LINE (empty after a
# trailing space) and expects the sorted offers to be EXPECTED.
check() {
  local line=$1 expected=$2
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  local function=_${COMP_WORDS[0]//-/_}
  "$function"
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | xargs)
  if [[ $got != "$expected" ]]; then
    echo "'$line': offered '$got', expected '$expected'" >&2
    failed=1
  fi
}

check 'veskorin ' '--help --version ctl fleet flush list monitor records reload replay restore save status test'
check 'veskorin fleet ' '--help add del import list monitor routers test'
check 'veskorin re' 'records reload replay restore'
check 'veskorin reload --' '--help --runtime-dir'
check 'veskorin replay ' 'capture.pcap capture.pcapng notes.md rules.txt run'
check 'veskorin replay rules.txt ' 'capture.pcap capture.pcapng run'
check 'veskorin replay rules.txt capture.pcap --ch' '--chain'
check 'veskorin replay rules.txt capture.pcap --chain ' 'FORWARD INPUT OUTPUT'
check 'veskorin replay rules.txt capture.pcap --format ' 'json text'
check 'veskorin replay rules.txt capture.pcap --control r' 'rules.txt run'
check 'veskorin records ' '--help decode encode'
check 'veskorin records decode --' '--format --help'
check 'veskorin ctl ' '--exist --help --lists-file --runtime-dir -f add del'
check 'veskorin ctl -f r' 'rules.txt run'
check 'veskorin ctl --runtime-dir ' 'run'
check 'veskorin ctl add ' ''
check 'veskorin status --' '--format --help --list --lists-file --numeric --runtime-dir --save'
check 'veskorin status --format ' 'json prometheus text'
check 'veskorin ctl --lists-file run/names add ' '1 2 blocklist udp-senders'
check 'veskorin test --lists-file run/names b' 'blocklist'
check 'veskorin test --lists-file run/names blocklist ' ''
check 'veskorin list --lists-file run/names ' '1 2 blocklist udp-senders'
check 'veskorin flush --lists-file run/names u' 'udp-senders'
check 'veskorin list --t' '--terse'
check 'veskorin restore --' '--flush --help --lists-file --runtime-dir'
check 'veskorin restore n' 'notes.md'
check 'veskorind --metrics-file r' 'rules.txt run'
check 'veskorin monitor --format j' 'json'
check 'veskorind --r' '--rules --runtime-dir'
check 'veskorind --rules ' 'capture.pcap capture.pcapng notes.md rules.txt run'
check 'veskorind --rules rules.txt --capture ' 'capture.pcap capture.pcapng run'
check 'veskorind --chain F' 'FORWARD'
check 'veskorind --fast' '--fast-path --fast-path-mark'
check 'veskorind --fast-path l' 'lo'
check 'veskorind --fast-path-mark ' ''
check 'veskorind --group roo' 'root'
check 'veskorind --queue ' ''
check 'veskorind --queue-s' '--queue-spin'
check 'veskorind --queue-spin ' '0 100 20 50'
# options_of PROGRAM: the long options that its --help lists, sorted.
options_of() { "$1" --help | grep -oE '^  (-[a-z],)?--[a-z-]+' | sed -E 's/^  (-[a-z],)?//' | sort | xargs; }
[[ -n ${2:-} ]] && check 'veskorind --' "$(options_of "$2")"
[[ -n ${3:-} ]] && check 'veskorin-bridge --' "$(options_of "$3")"
check 'veskorin-bridge --config r' 'rules.txt run'
check 'veskorin-bridge --runtime-dir ' 'run'

exit $failed
