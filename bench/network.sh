#!/usr/bin/env bash
# Upload and download of one file through quorvel's network transfer clients,
# next to the servers' own clients moving the same file to the same server.
#
#   bench/network.sh [sftp] [ftp] [webdav] [s3]   (run as root: it creates a test user)
#
# sftp: a private OpenSSH sshd on 127.0.0.1 (port QV_BENCH_SSH_PORT, default
# 12322) with key login; compared with OpenSSH's sftp client (put and get).
# ftp: a private vsftpd on 127.0.0.1 (port QV_BENCH_FTP_PORT, default 12321),
# plain FTP in passive mode; compared with curl -T and curl -o.
# webdav: Apache (mod_dav, Basic credentials) and lighttpd (mod_webdav, Digest
# credentials) over http on 127.0.0.1, started by the integration tests'
# tests/integration/webdav-server.sh; compared with curl -T and curl -o, each
# run three times as quorvel's transfers are.
# s3: s3rver (tests/integration/s3-server.sh) on 127.0.0.1 (port
# QV_BENCH_S3_PORT, default 12323), signature V4, path style; compared with
# curl --aws-sigv4 -T and -o, three of each in a row as quorvel's benchmark
# makes them.
#
# Environment: QUORVEL_BENCH_SIZE_MIB (default 1024), QV_BENCH_BUILD=0 to use
# build/bench as it is. Prints one table; MB/s are 10^6 bytes per second.
# Downloads go into /dev/null (quorvel: into a stream that drops them).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
size_mib=${QUORVEL_BENCH_SIZE_MIB:-1024}
kinds=("$@")
[[ $# -gt 0 ]] || kinds=(sftp ftp webdav s3)
work=$(mktemp -d /tmp/quorvel-network-bench.XXXXXX)
chmod 755 "$work"
bench_bin=$root/build/bench/bench/NetworkTransferBench

cleanup() {
  local server
  for server in "$work"/webdav-*; do
    [[ -d $server ]] && bash "$root/tests/integration/webdav-server.sh" stop "$server" 2>/dev/null || true
  done
  [[ -d $work/s3 ]] && bash "$root/tests/integration/s3-server.sh" stop "$work/s3" 2>/dev/null || true
  if [[ -n ${vsftpd_pid:-} ]]; then kill -TERM -- "-$vsftpd_pid" 2>/dev/null || true; fi
  if [[ -s $work/sshd.pid ]]; then
    local pid; pid=$(cat "$work/sshd.pid")
    pkill -TERM -P "$pid" 2>/dev/null || true
    kill -TERM "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
[[ -n ${QV_BENCH_DEBUG:-} ]] && trap - EXIT

if [[ ${QV_BENCH_BUILD:-1} != 0 || ! -x $bench_bin ]]; then
  QUORVEL_JOBS=${QUORVEL_JOBS:-2} "$root/scripts/build" bench >&2
fi
[[ -x $bench_bin ]] || bench_bin=$(find "$root/build/bench" -name NetworkTransferBench -type f | head -1)

mib_per_s() { # seconds bytes -> MB/s
  python3 -c "import sys; print('%.0f' % (float(sys.argv[2]) / float(sys.argv[1]) / 1e6))" "$1" "$2"
}

timed() { # command... -> seconds
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>"$work/client.err" || { echo "bench/network.sh: $1 failed: $(tail -1 "$work/client.err")" >&2; exit 1; }
  end=$(date +%s.%N)
  python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$start" "$end"
}

# The mean of three runs, as the quorvel benchmark makes three transfers: a
# server that writes to disk slows down as the written data piles up.
timed3() { # command... -> seconds
  local total=0 one
  for _ in 1 2 3; do
    one=$(timed "$@")
    total=$(python3 -c "import sys; print(float(sys.argv[1]) + float(sys.argv[2]))" "$total" "$one")
  done
  python3 -c "import sys; print(float(sys.argv[1]) / 3)" "$total"
}

head -c $((size_mib << 20)) /dev/urandom > "$work/payload"
bytes=$((size_mib << 20))

# Runs the transfer benchmark against a URL; prints "upload download" in MB/s.
quorvel_rates() { # url home
  HOME=$2 QV_BENCH_DESTINATION=$1 QUORVEL_BENCH_SIZE_MIB=$size_mib "$bench_bin" \
    --benchmark_format=csv 2>/dev/null | python3 -c '
import csv, sys
rows = {r["name"].split("/")[0]: r for r in csv.DictReader(l for l in sys.stdin if l.startswith(("name", "\"BM_")))}
def rate(name):
    r = rows.get(name)
    return "%.0f" % (float(r["bytes_per_second"]) / 1e6) if r and r.get("bytes_per_second") else "-"
print(rate("BM_Upload"), rate("BM_Download"))'
}

start_sshd() {
  local user=quorvelbench port=${QV_BENCH_SSH_PORT:-12322}
  id "$user" >/dev/null 2>&1 || useradd -M -s /bin/sh "$user"
  mkdir -p "$work/home" /run/sshd
  usermod -d "$work/home" "$user"
  # sshd refuses even key logins to a locked account (one without a password).
  echo "$user:$(head -c 12 /dev/urandom | base64)" | chpasswd
  chown "$user:" "$work/home"
  ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$work/client_key"
  cp "$work/client_key.pub" "$work/authorized_keys"
  cat > "$work/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $work/host_key
PidFile $work/sshd.pid
UsePAM no
PasswordAuthentication no
PubkeyAuthentication yes
AuthorizedKeysFile $work/authorized_keys
StrictModes no
AllowUsers $user
Subsystem sftp internal-sftp
EOF
  /usr/sbin/sshd -f "$work/sshd_config" -E "$work/sshd.log"
  for _ in $(seq 1 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
  # The client's home: its key as the default key, the server's key as known.
  mkdir -p "$work/client/.ssh"
  cp "$work/client_key" "$work/client/.ssh/id_ed25519"
  echo "[127.0.0.1]:$port $(cut -d' ' -f1,2 "$work/host_key.pub")" > "$work/client/.ssh/known_hosts"
  sftp_user=$user sftp_port=$port
}

start_vsftpd() {
  local user=quorvelbench port=${QV_BENCH_FTP_PORT:-12321}
  id "$user" >/dev/null 2>&1 || useradd -M -s /bin/sh "$user"
  mkdir -p "$work/ftproot" "$work/ftpempty"
  chown "$user:" "$work/ftproot"
  ftp_password=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
  echo "$user:$ftp_password" | chpasswd
  usermod -s /bin/sh -d "$work/ftproot" "$user"
  cat > "$work/vsftpd.conf" <<EOF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$port
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
chroot_local_user=YES
allow_writeable_chroot=YES
local_root=$work/ftproot
secure_chroot_dir=$work/ftpempty
pam_service_name=vsftpd
userlist_enable=NO
seccomp_sandbox=NO
pasv_enable=YES
pasv_address=127.0.0.1
EOF
  setsid /usr/sbin/vsftpd "$work/vsftpd.conf" 0<>"$work/vsftpd.err" >>"$work/vsftpd.err" 2>&1 &
  vsftpd_pid=$!
  for _ in $(seq 1 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
  ftp_user=$user ftp_port=$port
}

start_webdav() { # apache|lighttpd -> dav_base (http://user:password@127.0.0.1:port/dav), curl_auth
  local server=$1 port=${QV_BENCH_DAV_PORT:-12330} password
  if [[ $server == lighttpd ]]; then port=$((port + 2)); fi
  password=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
  bash "$root/tests/integration/webdav-server.sh" start "$server" "$work/webdav-$server" "$port" $((port + 1)) \
    quorvelbench "$password" >&2
  dav_base="http://quorvelbench:$password@127.0.0.1:$port/dav"
  if [[ $server == lighttpd ]]; then curl_auth=(--digest); else curl_auth=(--basic); fi
}

echo "| destination | client | upload MB/s | download MB/s |"
echo "|---|---|---:|---:|"
for kind in "${kinds[@]}"; do
  case "$kind" in
    sftp)
      start_sshd
      ssh_options=(-q -P "$sftp_port" -o "UserKnownHostsFile=$work/client/.ssh/known_hosts" -i "$work/client_key")
      put=$(timed sftp "${ssh_options[@]}" -b <(echo "put $work/payload $work/home/sftp.bin") "$sftp_user@127.0.0.1")
      get=$(timed sftp "${ssh_options[@]}" -b <(echo "get $work/home/sftp.bin /dev/null") "$sftp_user@127.0.0.1")
      rm -f "$work/home/sftp.bin"
      echo "| sftp (OpenSSH sshd) | sftp | $(mib_per_s "$put" $bytes) | $(mib_per_s "$get" $bytes) |"
      read -r up down < <(quorvel_rates "ssh://$sftp_user@127.0.0.1:$sftp_port$work/home" "$work/client")
      echo "| sftp (OpenSSH sshd) | quorvel | $up | $down |"
      ;;
    ftp)
      start_vsftpd
      base="ftp://$ftp_user:$ftp_password@127.0.0.1:$ftp_port"
      put=$(timed curl -sS -T "$work/payload" "$base/curl.bin")
      get=$(timed curl -sS -o /dev/null "$base/curl.bin")
      rm -f "$work/ftproot/curl.bin"
      echo "| ftp (vsftpd) | curl | $(mib_per_s "$put" $bytes) | $(mib_per_s "$get" $bytes) |"
      read -r up down < <(quorvel_rates "$base/" "$work/client")
      echo "| ftp (vsftpd) | quorvel | $up | $down |"
      ;;
    webdav)
      for server in apache lighttpd; do
        start_webdav "$server"
        sync
        put=$(timed3 curl -sS -f "${curl_auth[@]}" -T "$work/payload" "$dav_base/curl.bin")
        get=$(timed3 curl -sS -f "${curl_auth[@]}" -o /dev/null "$dav_base/curl.bin")
        rm -f "$work/webdav-$server/data/curl.bin"
        sync
        echo "| webdav ($server) | curl | $(mib_per_s "$put" $bytes) | $(mib_per_s "$get" $bytes) |"
        read -r up down < <(quorvel_rates "$dav_base/" "$work/client")
        echo "| webdav ($server) | quorvel | $up | $down |"
        bash "$root/tests/integration/webdav-server.sh" stop "$work/webdav-$server"
      done
      ;;
    s3)
      s3_port=${QV_BENCH_S3_PORT:-12323}
      bash "$root/tests/integration/s3-server.sh" start "$work/s3" "$s3_port"
      base="http://127.0.0.1:$s3_port/bench"
      v4=(--aws-sigv4 "aws:amz:us-east-1:s3" --user S3RVER:S3RVER -H "x-amz-content-sha256: UNSIGNED-PAYLOAD")
      curl -sS -f "${v4[@]}" -X PUT "$base" >/dev/null
      # Three uploads and downloads, as NetworkTransferBench makes: s3rver writes
      # every upload to disk, and the later ones meet the write-back of the earlier.
      curl_three() { local i; for i in 1 2 3; do curl -sS -f "${v4[@]}" "$@" || return 1; done; }
      put=$(timed curl_three -T "$work/payload" "$base/curl.bin")
      get=$(timed curl_three -o /dev/null "$base/curl.bin")
      curl -sS "${v4[@]}" -X DELETE "$base/curl.bin" >/dev/null
      echo "| s3 (s3rver 5.0.0, V4) | curl | $(mib_per_s "$put" $((3 * bytes))) | $(mib_per_s "$get" $((3 * bytes))) |"
      read -r up down < <(quorvel_rates "http://S3RVER:S3RVER@127.0.0.1:$s3_port/bench?s3=1" "$work/client")
      echo "| s3 (s3rver 5.0.0, V4) | quorvel | $up | $down |"
      ;;
    *) echo "bench/network.sh: unknown destination kind \"$kind\"" >&2; exit 2 ;;
  esac
done
