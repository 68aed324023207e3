#!/bin/bash
# The daemon's side-by-side benchmark against OpenSSH, on 127.0.0.1 only. It sets up, in a temporary
# directory: a target sshd (the machine's own SSH server); talvex server + talvex client (from an
# add-client seed) in front of it; and the OpenSSH way of doing the same, a jump sshd holding an
# `ssh -R` reverse tunnel from the machine side. An admin ssh configuration reaches the target three
# ways: "web-1" through talvex (ProxyJump), "via-openssh" through the jump sshd to the reverse-forwarded
# port (ProxyJump), and "direct". Then, in one run:
#   1. relay throughput: SIZE_MIB (default 1024) of zeros piped into `ssh HOST 'cat > /dev/null'`,
#      per cipher (chacha20-poly1305@openssh.com, aes128-gcm@openssh.com, set with Ciphers for every
#      admin connection: the inner one and the one to the jump), REPEAT times (default 3) per route,
#      routes interleaved. The machine-side connections (talvex client -> daemon, ssh -R -> jump
#      sshd) keep their defaults, chacha20-poly1305 in both. Printed: median MiB/s, the ratios to the
#      OpenSSH jump and to direct, and CPU seconds per GiB of the middle: talvex server and client
#      versus the jump sshd (every process of it) and the ssh -R client, read from /proc/PID/stat
#      (utime+stime+cutime+cstime over the process tree) before and after.
#   2. idle memory: the daemon's RSS growth divided by N (default 1000) machines held by one
#      bench_fleet_load process, versus the PSS (smaps_rollup) the jump sshd spends per idle `ssh -R`
#      connection, for SSHD_IDLE (default 20) of them.
#   3. handshake cost: the daemon's CPU per login for K (default 500) logins by bench_fleet_load,
#      versus the jump sshd's CPU per login with no session (`ssh -W` to a closed port); and jump
#      set-up latency, the median wall time of 20 `ssh HOST true` through talvex, through the
#      OpenSSH jump and direct (all three include the target's login shell: compare differences).
# Usage: scripts/bench-fleet.sh [throughput|memory|handshake|hold]... (default: the first three; hold
# keeps the fleet up for profiling, printing the ssh configuration and the process ids, until killed). Build dir:
# BUILD (default build-bench, Release). The machine is shared: read medians, and compare figures of
# one run only.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${BUILD:-build-bench}
SIZE_MIB=${SIZE_MIB:-1024}
REPEAT=${REPEAT:-3}
MACHINES=${MACHINES:-1000}
SSHD_IDLE=${SSHD_IDLE:-20}
LOGINS=${LOGINS:-500}
CIPHERS=${CIPHERS:-"chacha20-poly1305@openssh.com aes128-gcm@openssh.com"}
PARTS=${*:-throughput memory handshake}

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVEX_BENCH=ON >/dev/null
cmake --build "$BUILD" --target talvex bench_fleet_load >/dev/null
TALVEX=$ROOT/$BUILD/talvex
LOAD=$ROOT/$BUILD/bench/bench_fleet_load
ulimit -n "$(ulimit -Hn)"

W=$(mktemp -d /tmp/talvex-bench.XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$W"
}
trap cleanup EXIT

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
waitport() { for _ in $(seq 300); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; echo "port $1 never opened" >&2; exit 1; }
waitlog() { for _ in $(seq "${3:-300}"); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done; echo "no \"$2\" in $1" >&2; cat "$1" >&2; exit 1; }

# CPU seconds (user+system, reaped children included) of the processes given and all their descendants.
treecpu() {
  python3 - "$@" <<'EOF'
import os, sys
tick = os.sysconf("SC_CLK_TCK")
stats = {}
for entry in os.listdir("/proc"):
    if not entry.isdigit():
        continue
    try:
        fields = open(f"/proc/{entry}/stat").read().rsplit(")", 1)[1].split()
    except OSError:
        continue
    stats[int(entry)] = (int(fields[1]), sum(int(f) for f in fields[11:15]))
todo, total, seen = [int(p) for p in sys.argv[1:]], 0, set()
while todo:
    pid = todo.pop()
    if pid in seen or pid not in stats:
        continue
    seen.add(pid)
    total += stats[pid][1]
    todo += [child for child, (parent, _) in stats.items() if parent == pid]
print(f"{total / tick:.2f}")
EOF
}

# Sum of a smaps_rollup field (kB) over the processes given and all their descendants.
treemem() {
  local field=$1; shift
  python3 - "$field" "$@" <<'EOF'
import os, sys
field, roots = sys.argv[1], [int(p) for p in sys.argv[2:]]
parents = {}
for entry in os.listdir("/proc"):
    if entry.isdigit():
        try:
            parents[int(entry)] = int(open(f"/proc/{entry}/stat").read().rsplit(")", 1)[1].split()[1])
        except OSError:
            pass
todo, total, seen = list(roots), 0, set()
while todo:
    pid = todo.pop()
    if pid in seen:
        continue
    seen.add(pid)
    try:
        for line in open(f"/proc/{pid}/smaps_rollup"):
            if line.startswith(field + ":"):
                total += int(line.split()[1])
    except OSError:
        pass
    todo += [child for child, parent in parents.items() if parent == pid]
print(total)
EOF
}

median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
calc() { python3 -c "print(f'{$1:$2}')"; }

USER_NAME=$(id -un)
PT=$(freeport); PS=$(freeport); PJ=$(freeport); PR=$(freeport)
mkdir -p /run/sshd "$W/data"
ssh-keygen -q -t ed25519 -N '' -C admin -f "$W/admin"
ssh-keygen -q -t ed25519 -N '' -C machine -f "$W/machine"
ssh-keygen -q -t ed25519 -N '' -f "$W/target_host"
ssh-keygen -q -t ed25519 -N '' -f "$W/jump_host"
cat "$W/admin.pub" "$W/machine.pub" >"$W/authorized_keys"

sshd_config() {  # port hostkey extra...
  local port=$1 key=$2; shift 2
  printf '%s\n' "ListenAddress 127.0.0.1:$port" "HostKey $key" "AuthorizedKeysFile $W/authorized_keys" \
    "StrictModes no" "UsePAM no" "PermitRootLogin prohibit-password" "PasswordAuthentication no" \
    "KbdInteractiveAuthentication no" "PidFile none" "MaxStartups 200" "MaxSessions 100" "LogLevel ERROR" "$@"
}
sshd_config "$PT" "$W/target_host" >"$W/target_sshd_config"
sshd_config "$PJ" "$W/jump_host" "AllowTcpForwarding yes" "ClientAliveInterval 0" >"$W/jump_sshd_config"
/usr/sbin/sshd -D -e -f "$W/target_sshd_config" 2>"$W/target_sshd.log" & PIDS+=($!)
/usr/sbin/sshd -D -e -f "$W/jump_sshd_config" 2>"$W/jump_sshd.log" & JUMP_SSHD=$!; PIDS+=($!)
waitport "$PT"; waitport "$PJ"

# talvex: daemon, admin, machine web-1 with its tunnel client in front of the target sshd.
"$TALVEX" server -data "$W/data" -listen "127.0.0.1:$PS" 2>"$W/daemon.log" & DAEMON=$!; PIDS+=($!)
waitlog "$W/daemon.log" "listening on"
"$TALVEX" add-admin -data "$W/data" "$W/admin.pub" >/dev/null
SEED=$("$TALVEX" add-client -data "$W/data" -server "127.0.0.1:$PS" web-1 | sed -n "s/^ *talvex enroll '\(.*\)'$/\1/p")
TMPDIR=$W "$TALVEX" client -seed "$SEED" -target "127.0.0.1:$PT" 2>"$W/client.log" & CLIENT=$!; PIDS+=($!)
waitlog "$W/client.log" "connected to"
HOSTKEY=$(cat "$W/data/host_key.pub")

{
  echo "[127.0.0.1]:$PS $HOSTKEY"
  echo "[127.0.0.1]:$PJ $(cat "$W/jump_host.pub")"
  echo "target $(cat "$W/target_host.pub")"
} >"$W/known_hosts"

ssh_config() {  # cipher
  cat <<EOF
Host talvex-jump
  HostName 127.0.0.1
  Port $PS
  User talvex
Host openssh-jump
  HostName 127.0.0.1
  Port $PJ
Host web-1
  ProxyJump talvex-jump
  HostKeyAlias target
Host via-openssh
  HostName 127.0.0.1
  Port $PR
  ProxyJump openssh-jump
  HostKeyAlias target
Host direct
  HostName 127.0.0.1
  Port $PT
  HostKeyAlias target
Host *
  User $USER_NAME
  Ciphers $1
  IdentityFile $W/admin
  IdentitiesOnly yes
  IdentityAgent none
  BatchMode yes
  StrictHostKeyChecking yes
  UserKnownHostsFile $W/known_hosts
  ControlMaster no
  ControlPath none
EOF
}
ssh_config chacha20-poly1305@openssh.com >"$W/ssh_config"

# The OpenSSH way: the machine keeps a reverse tunnel to the jump sshd.
ssh -N -F /dev/null -o BatchMode=yes -o UserKnownHostsFile="$W/known_hosts" -o StrictHostKeyChecking=yes \
  -o IdentitiesOnly=yes -o IdentityAgent=none -o ExitOnForwardFailure=yes -i "$W/machine" -p "$PJ" \
  -R "127.0.0.1:$PR:127.0.0.1:$PT" "$USER_NAME@127.0.0.1" 2>"$W/reverse.log" & REVERSE=$!; PIDS+=($!)
waitport "$PR"
for host in web-1 via-openssh direct; do ssh -F "$W/ssh_config" "$host" true; done
echo "setup ok: target sshd :$PT, talvex :$PS, jump sshd :$PJ (reverse :$PR); $(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg)"

route_middle() {  # route -> the processes whose CPU is charged to it
  case $1 in
    web-1) echo "$DAEMON $CLIENT" ;;
    via-openssh) echo "$JUMP_SSHD $REVERSE" ;;
    direct) echo "" ;;
  esac
}

throughput() {
  echo
  echo "== 1. relay throughput, $SIZE_MIB MiB per transfer, median of $REPEAT =="
  local gib
  gib=$(calc "$SIZE_MIB/1024" .6f)
  for cipher in $CIPHERS; do
    ssh_config "$cipher" >"$W/ssh_config.$cipher"
    : >"$W/rates"
    for _ in $(seq "$REPEAT"); do
      for route in via-openssh web-1 direct; do
        local a1 a2 b1 b2 t0 t1 middle
        middle=$(route_middle "$route")
        if [ "$route" = web-1 ]; then a1=$(treecpu "$DAEMON"); b1=$(treecpu "$CLIENT");
        elif [ "$route" = via-openssh ]; then a1=$(treecpu "$JUMP_SSHD"); b1=$(treecpu "$REVERSE"); fi
        t0=$(date +%s.%N)
        head -c "${SIZE_MIB}M" /dev/zero | ssh -F "$W/ssh_config.$cipher" "$route" 'cat > /dev/null'
        t1=$(date +%s.%N)
        sleep 0.3  # the jump's per-connection processes are reaped
        if [ "$route" = web-1 ]; then a2=$(treecpu "$DAEMON"); b2=$(treecpu "$CLIENT");
        elif [ "$route" = via-openssh ]; then a2=$(treecpu "$JUMP_SSHD"); b2=$(treecpu "$REVERSE");
        else a1=0; a2=0; b1=0; b2=0; fi
        echo "$route $(calc "$SIZE_MIB/($t1-$t0)" .1f) $(calc "($a2-$a1)/$gib" .2f) $(calc "($b2-$b1)/$gib" .2f)" >>"$W/rates"
      done
    done
    local o t d oc tc
    o=$(awk '$1=="via-openssh"{print $2}' "$W/rates" | median)
    t=$(awk '$1=="web-1"{print $2}' "$W/rates" | median)
    d=$(awk '$1=="direct"{print $2}' "$W/rates" | median)
    oc=$(awk '$1=="via-openssh"{print $3+$4}' "$W/rates" | median)
    tc=$(awk '$1=="web-1"{print $3+$4}' "$W/rates" | median)
    echo "-- $cipher (runs: route MiB/s cpu-s/GiB jump-or-server cpu-s/GiB reverse-ssh-or-client)"
    sed 's/^/   /' "$W/rates"
    printf '   %-28s %8s MiB/s\n' "direct ssh" "$d"
    printf '   %-28s %8s MiB/s  middle CPU %s s/GiB\n' "OpenSSH jump + ssh -R" "$o" "$oc"
    printf '   %-28s %8s MiB/s  middle CPU %s s/GiB\n' "talvex server + client" "$t" "$tc"
    echo "   talvex/OpenSSH $(calc "$t/$o" .2f)x (goal >= 2), talvex/direct $(calc "$t/$d" .2f)x (goal >= 0.8)," \
      "CPU talvex/OpenSSH $(calc "$tc/$oc" .2f)x (goal <= 0.5)"
  done
}

memory() {
  echo
  echo "== 2. memory per idle connected machine =="
  local before after pss0 pss1
  before=$(awk '/^VmRSS/{print $2}' "/proc/$DAEMON/status")
  "$LOAD" idle "127.0.0.1:$PS" "$HOSTKEY" "$W/data/authorized_clients" "$MACHINES" 30 >"$W/idle.out" 2>"$W/idle.err" &
  local load=$!
  PIDS+=($load)
  waitlog "$W/idle.out" "^ready" 3000
  sleep 3
  after=$(awk '/^VmRSS/{print $2}' "/proc/$DAEMON/status")
  local registered
  registered=$(grep -c "connected from" "$W/daemon.log" || true)
  cat "$W/idle.out"
  echo "   talvex daemon RSS $before kB -> $after kB with $MACHINES more machines:" \
    "$(calc "($after-$before)/$MACHINES" .1f) KiB per machine (goal <= 32); load process RSS" \
    "$(awk '/^VmRSS/{print $2}' "/proc/$load/status") kB"
  wait "$load" || echo "   (load process reported failures: $(head -3 "$W/idle.err"))"

  pss0=$(treemem Pss "$JUMP_SSHD")
  local reverse=()
  for i in $(seq "$SSHD_IDLE"); do
    ssh -N -F /dev/null -o BatchMode=yes -o UserKnownHostsFile="$W/known_hosts" -o StrictHostKeyChecking=yes \
      -o IdentitiesOnly=yes -o IdentityAgent=none -o ExitOnForwardFailure=yes -i "$W/machine" -p "$PJ" \
      -R "127.0.0.1:0:127.0.0.1:$PT" "$USER_NAME@127.0.0.1" 2>/dev/null &
    reverse+=($!); PIDS+=($!)
  done
  sleep 5
  pss1=$(treemem Pss "$JUMP_SSHD")
  echo "   OpenSSH jump sshd PSS $pss0 kB -> $pss1 kB with $SSHD_IDLE more ssh -R:" \
    "$(calc "($pss1-$pss0)/$SSHD_IDLE" .0f) KiB per machine"
  kill "${reverse[@]}" 2>/dev/null || true
}

handshake() {
  echo
  echo "== 3. handshake cost and jump set-up latency =="
  local c0 c1
  c0=$(treecpu "$DAEMON")
  "$LOAD" handshake "127.0.0.1:$PS" "$HOSTKEY" "$W/data/authorized_clients" "$LOGINS" 2 | sed 's/^/   /'
  c1=$(treecpu "$DAEMON")
  echo "   talvex daemon CPU per login: $(calc "1000*($c1-$c0)/$LOGINS" .2f) ms" \
    "($LOGINS logins, $(wc -l <"$W/data/authorized_clients") lines in authorized_clients; goal <= 2)"
  c0=$(treecpu "$JUMP_SSHD")
  # A login with no session (a forward to a closed port), so no login shell is charged to sshd.
  for _ in $(seq 50); do ssh -F "$W/ssh_config" -W 127.0.0.1:1 openssh-jump 2>/dev/null </dev/null || true; done
  sleep 0.3
  c1=$(treecpu "$JUMP_SSHD")
  echo "   OpenSSH jump sshd CPU per login (ssh -W to a closed port): $(calc "1000*($c1-$c0)/50" .2f) ms"
  for route in web-1 via-openssh direct; do
    : >"$W/lat"
    for _ in $(seq 20); do
      local t0 t1
      t0=$(date +%s.%N); ssh -F "$W/ssh_config" "$route" true; t1=$(date +%s.%N)
      calc "1000*($t1-$t0)" .1f >>"$W/lat"
    done
    printf '   %-12s ssh ... true: median %s ms over 20\n' "$route" "$(median <"$W/lat")"
  done
}

hold() {
  echo "fleet up: ssh -F $W/ssh_config web-1|via-openssh|direct; daemon $DAEMON client $CLIENT jump sshd $JUMP_SSHD reverse ssh $REVERSE"
  while true; do sleep 3600; done
}

for part in $PARTS; do "$part"; done
