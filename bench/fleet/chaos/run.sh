#!/usr/bin/env bash
# A three-node cluster, each node in a network namespace of its own on one
# bridge; two writers doing random puts and deletes (one inside the
# leader's namespace, on its node alone; one outside, on the two others);
# the leader's link taken down for PARTITION seconds, then brought back;
# then each replica's contents compared, and repeated full reads.
# Run for NATS JetStream (the bucket on the client library alone) and for
# etcd (the same writers, through its HTTP/JSON gateway), one after the
# other, RUNS times each. As root; bounded in time
# (about 2.5 minutes a run).
#
#   bench/fleet/chaos/run.sh [output folder]        (default build/chaos-report)
#   ENGINES="nats etcd" RUNS=1 PRE=10 PARTITION=30 SETTLE=60 READS=10 NET=10.229.29 bench/fleet/chaos/run.sh
set -euo pipefail
cd "$(dirname "$0")/../../.."

if [ "$(id -u)" -ne 0 ]; then
  echo "bench/fleet/chaos/run.sh: needs root (network namespaces)" >&2
  exit 1
fi
out=$(realpath -m "${1:-build/chaos-report}")
engines=${ENGINES:-nats etcd}
runs=${RUNS:-1} pre=${PRE:-10} partition=${PARTITION:-30} settle=${SETTLE:-60} reads=${READS:-10}
chaos=build/default/bench/fleet/chaos/veskorin_chaos
cmake --build --preset default --target veskorin_chaos >/dev/null
chaos=$(realpath "$chaos")
mkdir -p "$out"
results=$out/results.tsv
[ -f "$results" ] || printf 'engine\trun\tdivergent_after_settle\tdivergent_keys\tconverged_s\tdistinct_reads\treads\tacknowledged\tunacknowledged\tack_missing\tunexplained\tack_missing_per_server_read\tleader_before\tleader_after\n' >"$results"

base=vkc$$
tag=$base
net=${NET:-10.229.29}
work=$(mktemp -d)
pids=()
ns() { echo "${tag}n$1"; }
ip_of() { echo "$net.$1"; }

cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  network_down
  rm -rf "$work"
}
trap cleanup EXIT

network_up() {
  ip link add "${tag}br" type bridge
  ip addr add "$net.254/24" dev "${tag}br"
  ip link set "${tag}br" up
  for i in 1 2 3; do
    ip netns add "$(ns $i)"
    ip link add "${tag}v$i" type veth peer name "${tag}e$i"
    ip link set "${tag}e$i" netns "$(ns $i)"
    ip link set "${tag}v$i" master "${tag}br" up
    ip -n "$(ns $i)" addr add "$(ip_of $i)/24" dev "${tag}e$i"
    ip -n "$(ns $i)" link set "${tag}e$i" up
    ip -n "$(ns $i)" link set lo up
  done
}

# Each run has links of its own: a namespace's veth may outlive its
# deletion for a while, so the root side is deleted by name.
network_down() {
  local i
  for i in 1 2 3; do
    ip link del "${tag}v$i" 2>/dev/null || true
    ip netns del "$(ns $i)" 2>/dev/null || true
  done
  ip link del "${tag}br" 2>/dev/null || true
}

stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
}

until_true() { # seconds command...
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

# ---- NATS JetStream ------------------------------------------------------

nats_start() {
  for i in 1 2 3; do
    mkdir -p "$work/nats$i"
    cat >"$work/nats$i.conf" <<CONF
server_name: n$i
listen: 0.0.0.0:4222
http: 0.0.0.0:8222
jetstream { store_dir: "$work/nats$i" }
cluster {
  name: chaos
  listen: 0.0.0.0:6222
  routes: [nats-route://$(ip_of 1):6222, nats-route://$(ip_of 2):6222, nats-route://$(ip_of 3):6222]
}
CONF
    ip netns exec "$(ns $i)" nats-server -c "$work/nats$i.conf" >"$work/nats$i.log" 2>&1 &
    pids+=($!)
  done
  for i in 1 2 3; do until_true 20 curl -sf "http://$(ip_of $i):8222/healthz"; done
  until_true 30 "$chaos" init "nats://$(ip_of 1):4222"
}

# One server's own view of the bucket's stream: messages, last sequence, leader.
nats_state() {
  curl -s "http://$(ip_of $1):8222/jsz?accounts=true&streams=true" |
    jq -c '[.account_details[]?.stream_detail[]? | select(.name=="KV_chaos")][0]
           | {messages: .state.messages, last_seq: .state.last_seq, leader: .cluster.leader}'
}
nats_leader() { nats_state "$1" | jq -r '.leader // empty' | sed 's/^n//'; }

nats_replicas() { # tag
  for i in 1 2 3; do
    ip netns exec "$(ns $i)" "$chaos" replica nats://127.0.0.1:4222 "$work/$1.r$i.json" || return 1
    nats_state "$i" >"$work/$1.s$i.json"
  done
}

nats_run() {
  nats_start
  local leader="" others="" i
  until_true 20 test -n "$(nats_leader 1)"
  leader=$(nats_leader 1)
  for i in 1 2 3; do [ "$i" = "$leader" ] || others+="${others:+,}nats://$(ip_of $i):4222"; done
  ip netns exec "$(ns "$leader")" "$chaos" write nats://127.0.0.1:4222 w1 $((pre + partition)) "$work/w1.log" &
  pids+=($!); local w1=$!
  "$chaos" write "$others" w2 $((pre + partition)) "$work/w2.log" &
  pids+=($!); local w2=$!
  sleep "$pre"
  ip link set "${tag}v$leader" down
  sleep "$partition"
  ip link set "${tag}v$leader" up
  local healed=$SECONDS healed_ns; healed_ns=$(date +%s%N)
  wait "$w1" "$w2" || true
  converged=none
  while [ $((SECONDS - healed)) -lt "$settle" ]; do
    if nats_replicas poll && replicas_agree poll; then
      converged=$(awk -v a="$healed_ns" -v b="$(date +%s%N)" 'BEGIN{printf "%.1f", (b-a)/1e9}')
      break
    fi
    sleep 0.5
  done
  nats_replicas final || true
  local after; after=$(nats_leader 1)
  "$chaos" read "nats://$(ip_of 1):4222,nats://$(ip_of 2):4222,nats://$(ip_of 3):4222" "$reads" "$work/reads.json" || true
  report nats "$leader" "${after:-?}" "$work/final.r${after:-1}.json"
  for i in 1 2 3; do cp "$work/nats$i.log" "$out/nats.run$run.n$i.log"; done
}

# ---- etcd ----------------------------------------------------------------

etcd_start() {
  local cluster="e1=http://$(ip_of 1):2380,e2=http://$(ip_of 2):2380,e3=http://$(ip_of 3):2380" i
  for i in 1 2 3; do
    ip netns exec "$(ns $i)" etcd --name "e$i" --data-dir "$work/etcd$i" \
      --listen-peer-urls "http://$(ip_of $i):2380" --initial-advertise-peer-urls "http://$(ip_of $i):2380" \
      --listen-client-urls "http://$(ip_of $i):2379,http://127.0.0.1:2379" \
      --advertise-client-urls "http://$(ip_of $i):2379" \
      --initial-cluster "$cluster" --initial-cluster-token "$tag" --initial-cluster-state new \
      >"$work/etcd$i.log" 2>&1 &
    pids+=($!)
  done
  until_true 30 etcdctl --endpoints="$(endpoints)" endpoint health
}
endpoints() { echo "$(ip_of 1):2379,$(ip_of 2):2379,$(ip_of 3):2379"; }
etcd_status() { etcdctl --endpoints="$(ip_of "$1"):2379" --command-timeout=2s endpoint status -w json; }
etcd_leader() {
  local i
  for i in 1 2 3; do
    etcd_status "$i" 2>/dev/null | jq -e '.[0].Status | .leader == .header.member_id' >/dev/null && echo "$i" && return
  done
}

etcd_replicas() { # tag
  local i
  for i in 1 2 3; do
    etcdctl --endpoints="$(ip_of $i):2379" --command-timeout=2s get w --prefix --consistency=s -w json |
      jq -c '{server: "e'$i'", complete: true,
              entries: ([.kvs[]? | {key: (.key|@base64d), value: [.value|@base64d]}] | from_entries)}' \
        >"$work/$1.r$i.json" || return 1
    { etcd_status "$i" | jq -c '.[0].Status | {revision: .header.revision, raft_index: .raftIndex}';
      etcdctl --endpoints="$(ip_of $i):2379" --command-timeout=2s endpoint hashkv -w json |
        jq -c '.[0].HashKV | {hash: .hash, hash_revision: .header.revision}'; } >"$work/$1.s$i.json" || return 1
  done
}

etcd_reads() {
  local r answers=()
  for r in $(seq 0 $((reads - 1))); do
    answers+=("$(etcdctl --endpoints="$(ip_of $((r % 3 + 1))):2379" --command-timeout=2s get w --prefix 2>/dev/null | md5sum | cut -c1-32)")
  done
  printf '%s\n' "${answers[@]}" | sort -u | wc -l |
    jq -c --argjson rounds "$reads" '{rounds: $rounds, distinct_answers_overall: .}' >"$work/reads.json"
}

etcd_run() {
  etcd_start
  local leader i others=""
  until_true 20 test -n "$(etcd_leader)"
  leader=$(etcd_leader)
  for i in 1 2 3; do [ "$i" = "$leader" ] || others+="${others:+,}$(ip_of $i):2379"; done
  ip netns exec "$(ns "$leader")" "$chaos" etcd-write 127.0.0.1:2379 w1 $((pre + partition)) "$work/w1.log" &
  pids+=($!); local w1=$!
  "$chaos" etcd-write "$others" w2 $((pre + partition)) "$work/w2.log" &
  pids+=($!); local w2=$!
  sleep "$pre"
  ip link set "${tag}v$leader" down
  sleep "$partition"
  ip link set "${tag}v$leader" up
  local healed=$SECONDS healed_ns; healed_ns=$(date +%s%N)
  wait "$w1" "$w2" || true
  converged=none
  while [ $((SECONDS - healed)) -lt "$settle" ]; do
    if etcd_replicas poll 2>/dev/null && replicas_agree poll; then
      converged=$(awk -v a="$healed_ns" -v b="$(date +%s%N)" 'BEGIN{printf "%.1f", (b-a)/1e9}')
      break
    fi
    sleep 0.5
  done
  etcd_replicas final || true
  local after; after=$(etcd_leader)
  etcd_reads
  report etcd "$leader" "${after:-?}" "$work/final.r${after:-1}.json"
}

# ---- comparing ---------------------------------------------------------

# Every key has one answer (the same value, or deleted, from every
# replica), and the servers' own figures (messages and last sequence, or
# revision and hash) agree.
replicas_agree() {
  [ "$(divergent_keys "$1")" = 0 ] &&
    [ "$(for i in 1 2 3; do jq -sc 'add | del(.leader)' "$work/$1.s$i.json"; done | sort -u | wc -l)" = 1 ]
}

# Keys with more than one answer: values that differ, or a value where
# another replica has the key deleted.
divergent_keys() { # tag
  jq -s '[.[].entries] as $r | ($r | map(keys) | add | unique)
         | map(select(. as $k | ($r | map(.[$k] // [null]) | add | unique | length) > 1)) | length' \
    "$work/$1.r1.json" "$work/$1.r2.json" "$work/$1.r3.json"
}


report() { # engine leader_before leader_after state
  local divergent=no keys=0 checked distinct
  replicas_agree final || divergent=yes
  keys=$(divergent_keys final 2>/dev/null || echo "?")
  checked=$("$chaos" check "$4" "$work/w1.log" "$work/w2.log" 2>/dev/null || echo '{}')
  # The same check against every replica: acknowledged writes that one of them lacks.
  local per_replica="" i
  for i in 1 2 3; do
    per_replica+="${per_replica:+/}$("$chaos" check "$work/final.r$i.json" "$work/w1.log" "$work/w2.log" 2>/dev/null |
      jq -r .keys_acknowledged_but_missing || echo "?")"
  done
  distinct=$(jq -r '.distinct_answers_overall // "?"' "$work/reads.json" 2>/dev/null || echo "?")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$run" "$divergent" "$keys" "$converged" \
    "$distinct" "$reads" \
    "$(jq -r '.acknowledged // "?"' <<<"$checked")" "$(jq -r '.unacknowledged // "?"' <<<"$checked")" \
    "$(jq -r '.keys_acknowledged_but_missing // "?"' <<<"$checked")" "$(jq -r '.keys_unexplained // "?"' <<<"$checked")" \
    "$per_replica" "$2" "$3" | tee -a "$results"
  local dir="$out/$1.run$run"
  mkdir -p "$dir"
  cp "$work"/final.* "$work"/reads.json "$work"/w1.log "$work"/w2.log "$dir"/ 2>/dev/null || true
}

for run in $(seq 1 "$runs"); do
  for engine in $engines; do
    tag=$base$run${engine:0:1}
    network_up
    "${engine}_run"
    stop_all
    network_down
    rm -rf "${work:?}"/*
  done
done
column -t -s $'\t' "$results"
