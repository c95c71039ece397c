# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# A one-node Slurm cluster in a scratch folder, for the batch tests and the batch benchmark:
# munged, slurmctld and slurmd of Debian's munge and slurm-wlm, on loopback ports, run as root.
# Source it, then: cluster_start DIR (exports SLURM_CONF) ... cluster_stop. The caller traps
# cluster_stop, so every daemon started here is stopped however the caller ends.

cluster_pids=()

# The first pair of free loopback ports from a range no common service uses.
cluster_free_port() {
  local port
  for port in $(seq "$1" "$2"); do
    if ! ss -Htln "sport = :$port" | grep -q .; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

cluster_wait() {  # cluster_wait SECONDS WHAT COMMAND...
  local seconds=$1 what=$2
  shift 2
  local i
  for ((i = 0; i < seconds * 10; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "cluster: $what did not come up in ${seconds}s" >&2
  return 1
}

cluster_start() {
  local dir=$1
  mkdir -p "$dir"/{munge,state,spool,log}
  chmod 0700 "$dir/munge"
  local node
  node=$(hostname -s)
  local ctld_port slurmd_port
  ctld_port=$(cluster_free_port 46817 46899) || { echo "cluster: no free port" >&2; return 1; }
  slurmd_port=$(cluster_free_port $((ctld_port + 1)) 46950) || {
    echo "cluster: no free port" >&2
    return 1
  }
  local cpus memory
  cpus=$(nproc)
  memory=$(($(awk '/MemTotal/ {print $2}' /proc/meminfo) / 1024 / 2))

  dd if=/dev/urandom of="$dir/munge/munge.key" bs=1024 count=1 status=none
  chmod 0400 "$dir/munge/munge.key"
  munged --force --key-file="$dir/munge/munge.key" --socket="$dir/munge/munge.socket" \
    --pid-file="$dir/munge/munged.pid" --log-file="$dir/log/munged.log" \
    --seed-file="$dir/munge/munge.seed" || return 1
  cluster_pids+=("$(cat "$dir/munge/munged.pid")")

  cat >"$dir/slurm.conf" <<CONF
ClusterName=velmortest
SlurmctldHost=$node(127.0.0.1)
SlurmUser=root
SlurmdUser=root
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
CommunicationParameters=NoCtldInAddrAny,NoInAddrAny
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge/munge.socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/linux
JobAcctGatherFrequency=1
JobCompType=jobcomp/none
AccountingStorageType=accounting_storage/none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
ReturnToService=2
SlurmdTimeout=30
InactiveLimit=0
KillWait=5
MinJobAge=300
NodeName=$node NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=$memory State=UNKNOWN
PartitionName=velmor Nodes=$node Default=YES MaxTime=INFINITE State=UP OverSubscribe=NO
CONF
  export SLURM_CONF=$dir/slurm.conf
  slurmctld -D -i -f "$SLURM_CONF" >>"$dir/log/slurmctld.out" 2>&1 &
  cluster_pids+=("$!")
  cluster_wait 20 slurmctld scontrol ping || return 1
  slurmd -D -f "$SLURM_CONF" >>"$dir/log/slurmd.out" 2>&1 &
  cluster_pids+=("$!")
  cluster_wait 30 "the node" sh -c "sinfo -h -N -o %t | grep -qE '^idle'" || {
    sinfo -N >&2
    tail -5 "$dir/log/slurmd.log" "$dir/log/slurmctld.log" >&2
    return 1
  }
}

cluster_stop() {
  local pid i
  # Newest first: slurmd, slurmctld, then munged.
  for ((i = ${#cluster_pids[@]} - 1; i >= 0; i--)); do
    pid=${cluster_pids[i]}
    kill "$pid" 2>/dev/null || continue
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  cluster_pids=()
}
