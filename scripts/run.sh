#!/usr/bin/env bash
# Builds the agent and runs it on its embedded default inside a temporary system root, so the
# machine's real agent paths are never touched. Inside the root the agent's files lie where a real
# installation keeps them: the agent directory in var/lib/velmora/agent, the programs in
# usr/lib/velmora, the logs in var/log/velmora.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --parallel "$(nproc)" \
  --target zvdemo zvcored zvdevserver zveventuploaderd zveventprocessord zvxmlsectool qelpolicy \
  qeld zvlocalsecurityd zvfileinventoryd zvagentctl >/dev/null
# The resource discovery step's fixture executable, made where the tests are built.
cmake --build build --parallel "$(nproc)" --target zv_machofiles >/dev/null 2>&1 || true

root=$(mktemp -d /tmp/zvroot.XXXXXX)
trap 'rm -rf "$root"' EXIT
export ZV_ROOT="$root"

build/testing/demo/zvdemo

# The development management server, serving four policies that apply to this agent (an
# application-control configuration, an agent configuration, an admin-request policy and a
# policy that denies programs copied into a demo folder) and the filters and actions the last
# two name; it checks received events with the certificate the core daemon will make.
agent="$root/var/lib/velmora/agent"
logs="$root/var/log/velmora"
items="$root/var/lib/devserver/clientitems"
mkdir -p "$items" "$root/etc/ssl/certs" "$root/etc/velmora" "$agent/Certificates"
# serve <file> <item id> <type id> <subtype id or null> <applicable> [<client class id>]
# (the class the enforcement family reads a referenced item as)
serve() {
  cp "$1" "$items/$2.xml"
  printf '{"TypeId":"%s","SubTypeId":%s,"Applicable":%s%s}\n' "$3" "$4" "$5" \
    "${6:+,\"ClientClassId\":\"$6\"}" >"$items/$2.json"
}
agentPolicy=84296579-224E-4919-BA98-ABF3F3616AF9
serve testing/clientitems/valid/ApplicationControlConfigPolicyContract.xml \
  0E0A0005-7C1D-4E2B-9A55-000000000005 $agentPolicy '"D2472570-096B-47BB-AF85-953689AF6867"' true
serve testing/clientitems/valid/MacAgentConfigurationContract.xml \
  0E0A0019-7C1D-4E2B-9A55-000000000019 $agentPolicy '"9C541B6A-4804-49D8-9D8E-B861FD20230A"' true
serve testing/demo/clientitems/AdminRequestPolicy.xml \
  0E0A0106-7C1D-4E2B-9A55-000000000106 $agentPolicy '"3B307399-B6EE-4605-9C2C-00E107293AC7"' true
serve testing/demo/clientitems/AdminRequestFilter.xml \
  AFABEDE4-0BA4-4E78-8787-A6CB2CBC4FC4 78C51630-25B6-4222-9C4D-3441A98FC3FC null false \
  8559A67F-2F42-4DF1-8008-8BC17DF00A13
serve testing/clientitems/valid/DisplayAdvancedMessageContract.xml \
  0E0A000F-7C1D-4E2B-9A55-00000000000F BFB235FE-E98C-4295-8DBD-089DB971947B null false \
  CBE8724C-3EDA-418B-9C5B-82070E374651
demoFolder="$root/opt/demo"
serve testing/demo/clientitems/DenyCopiedProgramPolicy.xml \
  0E0A0107-7C1D-4E2B-9A55-000000000107 $agentPolicy '"3B307399-B6EE-4605-9C2C-00E107293AC7"' true
serve testing/demo/clientitems/DenyCopiedProgramFilter.xml \
  0E0A0108-7C1D-4E2B-9A55-000000000108 78C51630-25B6-4222-9C4D-3441A98FC3FC null false \
  2936AA58-0006-4950-B615-89DFBC38C1A2
# A scheduled command: the machine inventory, with a once trigger whose time has passed, which
# the core daemon's task manager runs as soon as its policy cycle hands the schedule over.
serve testing/clientitems/commands/MacInventoryCommand.xml FF1F1C25-70BC-496C-85CE-7DF424DD3B13 \
  B78345F7-E743-404B-AB73-C25B8D410FEE null false
serve testing/demo/clientitems/MacInventorySchedule.xml 0E0A0110-7C1D-4E2B-9A55-000000000110 \
  $agentPolicy '"20C9B286-8CFA-4D01-9881-E4DA386BD2A9"' true
sed -i "s|@DEMO_FOLDER@|$demoFolder|" "$items/0E0A0108-7C1D-4E2B-9A55-000000000108.xml"
serve testing/demo/clientitems/DenyExecuteAction.xml \
  0E0A0109-7C1D-4E2B-9A55-000000000109 BFB235FE-E98C-4295-8DBD-089DB971947B null false \
  DB820BD7-1497-4265-B6BC-26D5E3F3A723
build/testing/devserver/zvdevserver --data "$root/var/lib/devserver" \
  --agent-certificate "$root/agent-certificate.pem" >"$root/devserver.url" &
devserver=$!
trap 'kill "$devserver" 2>/dev/null; rm -rf "$root"' EXIT
for _ in $(seq 100); do [ -s "$root/devserver.url" ] && break; sleep 0.1; done
cp "$root/var/lib/devserver/pki/dev-ca.pem" "$root/etc/ssl/certs/ca-certificates.crt"
echo "Development server: $(cat "$root/devserver.url")"

# The machine's local accounts as the agent sees them: fixture account files in the root, named
# by directory.json, so the real accounts are never read or changed.
accounts="$root/var/lib/accounts"
mkdir -p "$accounts/etc"
printf '%s\n' "root:x:0:0:root:/root:/bin/bash" "ada:x:1000:1000:Ada Lovelace:/home/ada:/bin/bash" \
  "bob:x:1001:1001:Bob:/home/bob:/bin/bash" >"$accounts/etc/passwd"
printf '%s\n' "root:*:19000:0:99999:7:::" "ada:*:19500:0:99999:7:::" "bob:!:19500:0:99999:7::1:" \
  >"$accounts/etc/shadow"
printf '%s\n' "root:x:0:" "sudo:x:27:ada" "staff:x:50:ada,bob" >"$accounts/etc/group"
printf '%s\n' "root:*::" "sudo:*::ada" "staff:*::ada,bob" >"$accounts/etc/gshadow"
printf 'PASS_MAX_DAYS\t90\n' >"$accounts/etc/login.defs"
printf '{"accountRoot": "%s"}\n' "$accounts" >"$root/etc/velmora/directory.json"

# The core daemon: started in the root with the installer's openssl configuration, the signing
# tool and the installed agents in place, and a configuration that names the development server
# and an install code. The demo driver (one of the programs the services let in) asks it to
# register, waits until it has, until its policy cycle has applied the policies (the first cycle
# a second after start, not a minute) and until it answers the just-in-time request; the control
# tool then asks it whether it is registered, lists its client items and runs the inventory
# schedule; and the driver stops it. The local security daemon, started once the core daemon has made the agent certificate,
# answers its service-account request: no service account yet.
cp packaging/openssl_self.conf "$agent/Certificates/"
echo '{"clientItemPolicyInterval": 1}' >"$root/etc/velmora/timing.json"
mkdir -p "$root/usr/lib/velmora"
cp build/xmlsectool/zvxmlsectool "$root/usr/lib/velmora/"
echo "$PWD/build/testing/demo/zvdemo" >>"$root/etc/velmora/trusted-programs"
# The core daemon of the build folder calls the local security daemon.
echo "$PWD/build/zvcored/zvcored" >>"$root/etc/velmora/trusted-programs"
echo "$PWD/build/agentctl/zvagentctl" >>"$root/etc/velmora/trusted-programs"
# The local security daemon keeps the service account's password with the core daemon.
echo "$PWD/build/localsecurity/zvlocalsecurityd" >>"$root/etc/velmora/trusted-programs"
build/testing/demo/zvdemo install-agents
printf '{"baseUrl":"%s","installCode":"DEMO-INSTALL-CODE","agentId":"%s"}\n' \
  "$(cat "$root/devserver.url")" "$(tr a-f A-F </proc/sys/kernel/random/uuid)" \
  >"$agent/agentconfiguration.json"
build/testing/demo/zvdemo core-daemon build/zvcored/zvcored build/localsecurity/zvlocalsecurityd \
  build/agentctl/zvagentctl

# An immediate task: the development server lists a shell-script task, which the core daemon,
# started again (registered now) and polling every second, runs and reports executing (1), then
# closed (2).
serve testing/clientitems/commands/ShellScriptCommand.xml B728DA95-7B21-46B6-A210-BA5697E25144 \
  B78345F7-E743-404B-AB73-C25B8D410FEE null false
echo '{"clientItemPolicyInterval": 1, "taskPollingInterval": 1}' >"$root/etc/velmora/timing.json"
tasks="$(cat "$root/devserver.url")/__devserver/tasks"
devserverCa="$root/var/lib/devserver/pki/dev-ca.pem"
curl -sSf --cacert "$devserverCa" -o /dev/null "$tasks" -H 'Content-Type: application/json' -d '{"CommandId":
  "B728DA95-7B21-46B6-A210-BA5697E25144", "Input": [{"Name": "Script", "Value":
  {"ValueType": "System.String", "Value": "echo Hello from a server task"}}]}'
build/zvcored/zvcored 2>/dev/null &
core=$!
for _ in $(seq 300); do
  curl -sSf --cacert "$devserverCa" "$tasks" | grep -q '"InstanceState": 2' &&
    [ -s "$agent/schedules.json" ] && break
  sleep 0.1
done
kill -TERM "$core"
wait "$core" || true
echo "The shell-script task and the two statuses the server received for it:"
curl -sSf --cacert "$devserverCa" "$tasks"
echo "What the core daemon logged of the script's run:"
grep -A1 'Return Code: ' "$root/var/log/velmora/zvcored.log" || true
# The scheduled inventory ran in one of the core daemon's runs: its signed event is spooled and
# the run recorded.
osRow="//*[local-name()='dataClass'][@guid='F3F3AC98-025F-4EFB-BD85-E339CBAFE334']/*[local-name()='row']"
for event in "$agent/Transfer/Ready"/*; do
  if xmllint --xpath "$osRow" "$event" >/dev/null 2>&1; then
    echo "The operating system row of the spooled inventory event:"
    xmllint --xpath "$osRow" "$event"
  fi
done
echo "The run record, schedules.json:"
cat "$agent/schedules.json" 2>/dev/null || echo "(none: the scheduled inventory did not run)"

# Starts the core daemon in the background, its pid in `core` (the caller's local where it has
# one), and waits up to 10 s for its service to listen.
startCoreDaemon() {
  build/zvcored/zvcored 2>/dev/null &
  core=$!
  for _ in $(seq 100); do
    [ -S "$root/var/run/velmora/com.velmora.zvcore" ] && break
    sleep 0.1
  done
}

# --- Wrenfield's Home, drawn offscreen -----------------------------------------------------------
# The core daemon runs again (registered and synchronised now); the snapshot tool, a program of the
# build folder and so named in trusted-programs, opens Wrenfield's window offscreen with its user's
# runtime folder a 0700 folder in the root, waits for the window's first update from the agent
# state and saves Home as build/run/wrenfield-home.png.
wrenfield_snapshot() {
  cmake --build build --parallel "$(nproc)" --target wrenfield-snapshot >/dev/null
  echo "$PWD/build/selfservice/app/tools/wrenfield-snapshot" >>"$root/etc/velmora/trusted-programs"
  local runtime="$root/run/user/wrenfield"
  mkdir -p "$runtime" build/run
  chmod 0700 "$runtime"
  local core
  startCoreDaemon
  echo "Wrenfield's Home, drawn offscreen against the running core daemon:"
  XDG_RUNTIME_DIR="$runtime" build/selfservice/app/tools/wrenfield-snapshot \
    "$PWD/build/run/wrenfield-home.png" || echo "(no snapshot: see the line above)"
  kill -TERM "$core"
  wait "$core" || true
}
wrenfield_snapshot
# --- end of Wrenfield's Home ---------------------------------------------------------------------

# What the enforcement family makes of it: the configuration zvcored saved and the client item
# database it synchronised, read as the enforcement service reads them.
echo "The policy set the enforcement family loads:"
build/enforcement/tools/qelpolicy show

# The enforcement service watches launches on a tmpfs mounted over the root's /opt when it may
# (root with fanotify); nothing of the machine is marked, so nothing else waits on the demo.
launchFolder="$root/opt"
mkdir -p "$launchFolder"
watching=""
if [ "$(id -u)" = 0 ] && mount -t tmpfs -o size=16m,mode=0755 zvdemo "$launchFolder" 2>/dev/null; then
  watching=fanotify
  trap 'kill "$devserver" 2>/dev/null; umount -l "$launchFolder" 2>/dev/null; rm -rf "$root"' EXIT
fi

# A program copied into the demo folder is denied by path (21); /bin/true meets no policy (22).
mkdir -p "$demoFolder"
cp /bin/true "$demoFolder/copied-tool"
echo "Evaluating a launch of a copied program:"
build/enforcement/tools/qelpolicy evaluate "$demoFolder/copied-tool"
echo "Evaluating a launch of /bin/true:"
build/enforcement/tools/qelpolicy evaluate /bin/true

# qeld, the enforcement service, decides the launches of two copies of /bin/true: the one in the
# demo folder is denied, the other allowed. Without root and fanotify it runs on the scripted
# event source, which hands it the same two launches and records its answers. There is no
# service manager here: nothing would restart it if it stopped (a real installation's unit does).
cp /bin/true "$launchFolder/true"
echo "$PWD/build/extension/qeld" >>"$root/etc/velmora/trusted-programs"
if [ "$watching" = fanotify ]; then
  printf '{"source": "fanotify", "mounts": ["%s"]}\n' "$launchFolder" \
    >"$root/etc/velmora/event-source.json"
else
  for path in "$demoFolder/copied-tool" "$launchFolder/true"; do
    # Their parent is this script's shell, a process qeld can read as it reads a real parent.
    printf '{"type": "AUTH_EXEC", "pid": %d, "ppid": %d, "path": "%s", "arguments": ["%s"], "actorPath": "/bin/sh"}\n' \
      "$((RANDOM + 100000))" "$$" "$path" "$path"
  done >"$root/launches.jsonl"
  printf '{"source": "scripted", "script": "%s"}\n' "$root/launches.jsonl" \
    >"$root/etc/velmora/event-source.json"
fi
build/extension/qeld 2>"$root/qeld.stderr" &
qeld=$!
# It decides launches once it says it is activating.
linesOf() {
  local count
  count=$(grep -c "$1" "$2" 2>/dev/null) || true
  echo "${count:-0}"
}
for _ in $(seq 300); do
  [ "$(linesOf 'Connected to event provider, activating.' "$logs/qeld.log")" -ge 1 ] && break
  sleep 0.1
done
# The answer qeld gave a launch of a path, named as qelpolicy names it, from qeld's log.
answerOf() {
  local lines
  for _ in $(seq 100); do
    lines=$(grep -F "($1)" "$logs/qeld.log" 2>/dev/null || true)
    case "$lines" in
      *"Deny process rights"*) echo "denied by policy (21)"; return ;;
      *"No policies apply"*) echo "allowed: no policy decides (22)"; return ;;
      *"applies to process"*) echo "allowed by policy (20)"; return ;;
    esac
    sleep 0.1
  done
  echo "no answer in qeld's log"
}
echo "qeld decides two launches ($([ "$watching" = fanotify ] && echo fanotify || echo scripted source)):"
if [ "$watching" = fanotify ]; then
  for path in "$demoFolder/copied-tool" "$launchFolder/true"; do
    if output=$("$path" 2>&1); then ran="it ran"; else ran="it did not run: ${output##*: }"; fi
    echo "  $path: $(answerOf "$path"); $ran"
  done
else
  for path in "$demoFolder/copied-tool" "$launchFolder/true"; do
    echo "  $path: $(answerOf "$path")"
  done
fi
kill -TERM "$qeld"
wait "$qeld" && echo "qeld stopped with 0"
echo "qeld's decision lines:"
grep -E 'applies to process|No policies apply|Found and applying action|Deny process rights|Scripted launch of' \
  "$logs/qeld.log" | sed 's/^[^]]*] /  /' || true

# ---- Trelvan, the user application: a held launch approved through the server ----------------
# The development server serves one more policy, which holds the programs of a folder until an
# administrator approves them, and the core daemon, running again, takes it in. qeld reads its
# launches from a FIFO, with this script's user made the console user through its scripted event
# source. Trelvan runs offscreen through the start-up its main runs, inside trelvan-approval-demo,
# which acts as the person at the computer (its runtime folder a 0700 folder in the root, no
# session bus): qeld hands Trelvan the held launch and Trelvan denies it at once and shows its
# window; the person types a reason and asks for approval, and Trelvan sends the request to the
# server with its own bearer token; the server's administrator approves it; Trelvan follows its
# request to the approval, and the program's next launch runs (qeld finds the approval itself and
# uses it up). The window is saved as build/run/trelvan-approval.png. The agent's services trust
# programs only when root runs them.
trelvanStep() {
  if [ "$(id -u)" != 0 ]; then
    echo "Trelvan step skipped: the agent's services trust the programs of the build folder only for root"
    return
  fi
  cmake --build build --parallel "$(nproc)" --target Trelvan qeld trelvan-approval-demo >/dev/null
  local approvalFolder="$root/opt/approval" runtime="$root/run/user/trelvan" home="$root/home/trelvan"
  local demo="$PWD/build/app/delegate/qt/trelvan-approval-demo" out="$root/trelvan-demo.out"
  local sourceFile="$root/etc/velmora/event-source.json" timingFile="$root/etc/velmora/timing.json"
  local savedSource savedTiming core heldQeld trelvan tool id answer pid
  mkdir -p "$approvalFolder" "$root/var/tmp" "$runtime" "$home" build/run
  chmod 0700 "$runtime"
  sed "s|@APPROVAL_FOLDER@|$approvalFolder|" testing/demo/clientitems/HoldForApprovalFilter.xml \
    >"$root/approval-filter.xml"
  serve "$root/approval-filter.xml" 0E0A0112-7C1D-4E2B-9A55-000000000112 \
    78C51630-25B6-4222-9C4D-3441A98FC3FC null false 2936AA58-0006-4950-B615-89DFBC38C1A2
  serve testing/demo/clientitems/HoldForApprovalMessage.xml 0E0A0113-7C1D-4E2B-9A55-000000000113 \
    BFB235FE-E98C-4295-8DBD-089DB971947B null false CBE8724C-3EDA-418B-9C5B-82070E374651
  serve testing/demo/clientitems/HoldForApprovalPolicy.xml 0E0A0111-7C1D-4E2B-9A55-000000000111 \
    $agentPolicy '"3B307399-B6EE-4605-9C2C-00E107293AC7"' true
  echo "$demo" >>"$root/etc/velmora/trusted-programs"
  savedSource=$(cat "$sourceFile")
  savedTiming=$(cat "$timingFile")
  mkfifo -m 0600 "$root/var/tmp/launches"
  exec 7<>"$root/var/tmp/launches"
  printf '{"source": "scripted", "script": "%s", "consoleUser": "%s"}\n' \
    "$root/var/tmp/launches" "$(id -un)" >"$sourceFile"
  echo '{"clientItemPolicyInterval": 1, "approvalPollInterval": 0.5, "activeApprovalCheckInterval": 3600}' \
    >"$timingFile"

  # The core daemon stores the new policy when it registers at its start, and names it in the
  # configuration in the policy cycle of its next start (a second after it).
  local registrations
  registrations=$(linesOf 'Registration processed applicable policies.' "$logs/zvcored.log")
  startCoreDaemon
  for _ in $(seq 300); do
    [ "$(linesOf 'Registration processed applicable policies.' "$logs/zvcored.log")" -gt \
      "$registrations" ] && break
    sleep 0.1
  done
  kill -TERM "$core"
  wait "$core" || true
  startCoreDaemon
  for _ in $(seq 300); do
    grep -q 0E0A0111-7C1D-4E2B-9A55-000000000111 "$agent/agentconfiguration.json" && break
    sleep 0.1
  done
  local listening
  listening=$(linesOf 'ESM - Muting events' "$logs/qeld.log")
  build/extension/qeld 2>"$root/qeld-trelvan.stderr" &
  heldQeld=$!
  for _ in $(seq 300); do
    [ "$(linesOf 'ESM - Muting events' "$logs/qeld.log")" -gt "$listening" ] && break
    sleep 0.1
  done
  XDG_RUNTIME_DIR="$runtime" DBUS_SESSION_BUS_ADDRESS="unix:path=$root/no-bus" \
    "$demo" "$home" "needed for the quarterly report" "$PWD/build/run/trelvan-approval.png" \
    >"$out" 2>"$root/trelvan-demo.stderr" &
  trelvan=$!
  for _ in $(seq 600); do
    grep -q 'linked with qeld' "$out" && break
    sleep 0.1
  done
  # One launch of the program, its parent this script's shell; qeld's answer from its log.
  tool="$approvalFolder/report-tool"
  printf '#!/bin/sh\n' >"$tool"
  chmod 0755 "$tool"
  launchTool() {
    pid=$((RANDOM + 100000))
    printf '{"type": "AUTH_EXEC", "pid": %d, "ppid": %d, "path": "%s", "arguments": ["report-tool"], "euid": 0, "egid": 0, "device": %d, "inode": %d}\n' \
      "$pid" "$$" "$tool" "$(stat -c %d "$tool")" "$(stat -c %i "$tool")" >&7
    answer=""
    for _ in $(seq 600); do
      answer=$(grep -oE "Scripted launch of $tool \(pid $pid\): (allowed|denied)" "$logs/qeld.log" |
        sed 's/.*: //') && [ -n "$answer" ] && break
      sleep 0.1
    done
  }
  launchTool
  echo "qeld held a launch of $tool for an administrator's approval: ${answer:-no answer} (Trelvan answered it at once and showed its window)"
  for _ in $(seq 600); do
    grep -q 'The window said:' "$out" && break
    sleep 0.1
  done
  id=$(curl -sSf --cacert "$devserverCa" "$(cat "$root/devserver.url")/__devserver/approvals" |
    grep -oE '"ApprovalRequestId": *"[^"]*"' | tail -1 | sed 's/.*: *"\([^"]*\)"/\1/' || true)
  if [ -n "$id" ]; then
    echo "The server's administrator approves the request $id that Trelvan sent."
    curl -sSf --cacert "$devserverCa" -o /dev/null -H 'Content-Type: application/json' \
      -d '{"Status": 2, "ExpiryTime": "2099-01-01T00:00:00Z"}' \
      "$(cat "$root/devserver.url")/__devserver/approvals/$id"
  else
    echo "(the server holds no request from Trelvan)"
  fi
  for _ in $(seq 600); do
    grep -q "server's approval" "$out" || ! kill -0 "$trelvan" 2>/dev/null && break
    sleep 0.1
  done
  echo "Trelvan, offscreen, as the person at the computer saw it:"
  sed 's/^/  /' "$out"
  launchTool
  echo "The next launch of $tool: ${answer:-no answer}"
  kill -TERM "$trelvan"
  wait "$trelvan" 2>/dev/null || true
  kill -TERM "$heldQeld" "$core" 2>/dev/null || true
  wait "$trelvan" "$heldQeld" "$core" 2>/dev/null || true
  exec 7>&-
  echo "$savedSource" >"$sourceFile"
  echo "$savedTiming" >"$timingFile"
}
trelvanStep
# ---- end of the Trelvan step -----------------------------------------------------------------

# ---- Authorization: a managed right granted to the managed program only ------------------------
# qeld, in a root of its own below the temporary root with one policy that gives the programs of
# a folder the right "com.example.demo.managed" (qeld then makes the right's definition pass
# through the authorization plug-in when it applies the policy to a launch), and zvauthhost, root's authorization host, with the plug-in
# in its install folder. A copy of the shell in that folder, once qeld has seen it start, execs
# zvauthorize for the right: the plug-in asks qeld, which granted the right to that process. A
# copy elsewhere is denied by the plug-in; the right's own definition (there was none: an
# administrator's name and password) then refuses the wrong ones it types. Needs root.
authorizationStep() {
  if [ "$(id -u)" != 0 ]; then
    echo "Authorization step skipped: zvauthhost, the authorization host, runs as root only"
    return
  fi
  cmake --build build --parallel "$(nproc)" --target qeld zvauthhost zvauthorize QelAuthPlugin \
    >/dev/null
  local rights="$root/rights" right=com.example.demo.managed
  local agentFolder="$rights/var/lib/velmora/agent" managedFolder="$rights/opt/rights"
  local database="/Library/Application Support/Velmora/Agent/ClientItems/rights.db"
  mkdir -p "$rights/etc/velmora" "$agentFolder/ClientItems" "$managedFolder" "$rights/opt/other" \
    "$rights/var/tmp" "$rights/usr/lib/velmora/authorization"
  printf '%s\n' "$PWD/build/extension/qeld" "$PWD/build/authhost/zvauthhost" \
    >"$rights/etc/velmora/trusted-programs"
  chmod 0644 "$rights/etc/velmora/trusted-programs"
  install -m 0755 build/authplugin/QelAuthPlugin.so "$rights/usr/lib/velmora/authorization/"
  sed "s|@RIGHTS_FOLDER@|$managedFolder|" testing/demo/clientitems/ManagedRightFilter.xml \
    >"$rights/filter.xml"
  sqlite3 -bail "$agentFolder/ClientItems/rights.db" <<SQL
CREATE TABLE ClientItem (Guid TEXT PRIMARY KEY NOT NULL COLLATE NOCASE,
  ClientGuid TEXT COLLATE NOCASE, TypeGuid TEXT COLLATE NOCASE, SubTypeGuid TEXT COLLATE NOCASE,
  ServerHash TEXT, ClientHash TEXT, Xml TEXT, LastModified INTEGER NOT NULL,
  Enabled BOOLEAN NOT NULL DEFAULT 0);
CREATE TABLE ClientItemJitAdminRequest (PolicyId TEXT PRIMARY KEY NOT NULL COLLATE NOCASE,
  ActionId TEXT NOT NULL COLLATE NOCASE);
INSERT INTO ClientItem (Guid, ClientGuid, SubTypeGuid, Xml, LastModified, Enabled) VALUES
  ('0E0A0122-7C1D-4E2B-9A55-000000000122', '2936aa58-0006-4950-b615-89dfbc38c1a2', '',
   CAST(readfile('$rights/filter.xml') AS TEXT), 0, 1),
  ('0E0A0123-7C1D-4E2B-9A55-000000000123', '1a4c15d8-3480-432c-9aec-2cc26137af95', '',
   CAST(readfile('$PWD/testing/demo/clientitems/ManagedRightAction.xml') AS TEXT), 0, 1),
  ('0E0A0121-7C1D-4E2B-9A55-000000000121', 'd1ac38e2-3758-4aa0-a886-f306a8e0a993',
   '3b307399-b6ee-4605-9c2c-00e107293ac7',
   CAST(readfile('$PWD/testing/demo/clientitems/ManagedRightPolicy.xml') AS TEXT), 0, 1);
SQL
  printf '{"agentId": "A0000000-0000-4000-8000-000000000002", "clientItemsDatabasePath": "%s", "enabledPolicies": ["0E0A0121-7C1D-4E2B-9A55-000000000121"]}\n' \
    "$database" >"$agentFolder/agentconfiguration.json"
  # Launches reach qeld through a FIFO that this step keeps open.
  mkfifo -m 0600 "$rights/var/tmp/launches"
  exec 8<>"$rights/var/tmp/launches"
  printf '{"source": "scripted", "script": "%s"}\n' "$rights/var/tmp/launches" \
    >"$rights/etc/velmora/event-source.json"
  ZV_ROOT="$rights" build/extension/qeld 2>"$rights/qeld.stderr" &
  local rightsQeld=$!
  local rightsLog="$rights/var/log/velmora/qeld.log"
  # Launches are decided by the policy once it is loaded.
  for _ in $(seq 300); do
    grep -qs 'Loaded 1 applicable policies.' "$rightsLog" && break
    sleep 0.1
  done
  ZV_ROOT="$rights" build/authhost/zvauthhost 2>"$rights/zvauthhost.stderr" &
  local host=$!
  for _ in $(seq 300); do
    [ -n "$(find "$rights" -type s -name com.velmora.authorization 2>/dev/null)" ] && break
    sleep 0.1
  done
  # A wrong administrator name and password, for each of the definition's three tries.
  printf 'nobody\nwrong\nnobody\nwrong\nnobody\nwrong\n' >"$rights/typed"
  local folder requester gate pid status
  for folder in "$managedFolder" "$rights/opt/other"; do
    requester="$folder/requester" gate="$folder/gate"
    cp /bin/sh "$requester"
    mkfifo -m 0600 "$gate"
    # Without a terminal of its own (setsid), zvauthorize reads standard input.
    ZV_ROOT="$rights" "$requester" -c "read go <'$gate'; exec setsid --wait '$PWD/build/authhost/zvauthorize' $right" \
      <"$rights/typed" >/dev/null 2>&1 &
    pid=$!
    printf '{"type": "AUTH_EXEC", "pid": %d, "ppid": %d, "path": "%s", "arguments": ["requester"], "euid": 0, "egid": 0}\n' \
      "$pid" "$$" "$requester" >&8
    for _ in $(seq 300); do
      grep -q "Scripted launch of $requester (pid $pid)" "$rightsLog" 2>/dev/null && break
      sleep 0.1
    done
    echo go >"$gate"
    wait "$pid" && status=0 || status=$?
    case "$status" in
      0) status="granted (0)" ;;
      1) status="refused (1)" ;;
      2) status="cancelled (2)" ;;
      *) status="not asked: exit $status" ;;
    esac
    echo "zvauthorize $right, run by $requester: $status"
  done
  kill -TERM "$host" "$rightsQeld" 2>/dev/null || true
  wait "$host" "$rightsQeld" 2>/dev/null || true
  exec 8>&-
}
authorizationStep
# ---- end of the authorization step -------------------------------------------------------------

# Three more signed inventory events spooled with the certificate set zvcored made, as every
# daemon's event transport spools them, each checked with xmlsec1; then uploaded.
# The server checks signatures with the plain form of the agent certificate.
openssl x509 -in "$agent/Certificates/SelfSigned.cer" -out "$root/agent-certificate.pem"
# The event processing daemon: rows that the enforcement service writes into the event database
# become one signed event in the spool when the core daemon's call comes (the driver calls once).
build/testing/demo/zvdemo event-processor build/eventprocessor/zveventprocessord
# The local security daemon: the inventory of the fixture accounts, one signed event.
build/testing/demo/zvdemo local-security build/localsecurity/zvlocalsecurityd
# The file inventory daemon: the driver asks it, as the core daemon's file scan task would, to
# scan a small folder; every file gets its hashes in the file hash database, and the shell
# scripts, which the reporting specification names, go into its signed report in the spool.
inventory="$root/srv/inventory"
mkdir -p "$inventory/bin" "$inventory/share"
printf '#!/bin/sh\necho hello\n' >"$inventory/bin/hello.sh"
printf 'notes\n' >"$inventory/share/notes.txt"
build/testing/demo/zvdemo file-inventory build/fileinventory/daemon/zvfileinventoryd "$inventory"
for _ in 1 2 3; do build/testing/demo/zvdemo spool-event; done
: >"$agent/Transfer/Ready/.sendevents"
build/eventuploader/zveventuploaderd && echo "zveventuploaderd exited with 0"
echo "The development server received:"
cat "$root/var/lib/devserver/events.log"
echo "Completed: $(ls "$agent/Transfer/Completed" | tr '\n' ' ')"

# --- The service account and a password randomized with the server's authority ---------------
# Ada, the fixture administrator (in "sudo"), gets a password and Cleo, a fixture user, joins
# the accounts. The development server serves Ada's credential, encrypted for the agent
# certificate, under the id the agent configuration policy names. The core daemon, started
# again with the local security daemon, asks for the service account in its first policy
# cycle: the local security daemon checks the credential and makes _dravik with the shadow
# tools, and the core daemon keeps _dravik's password. A server task then has Cleo's password
# randomized with the server's authority: the server is told the new password (encrypted for
# it) and answers a change id, and the local security daemon sets the password and spools
# one signed event. The shadow tools change the fixture accounts only for root.
serviceAccountDemo() {
  local credentialId=A1B2C3D4-0000-4000-8000-000000000009 # the agent configuration policy's
  local password hash day event core localSecurity randomize coreLines localSecurityLines
  if [ "$(id -u)" != 0 ]; then
    echo "(skipped: the shadow tools change the fixture accounts only for root)"
    return
  fi
  password="Ada-$(openssl rand -hex 8)"
  hash=$(printf '%s' "$password" | openssl passwd -6 -stdin)
  sed -i "s|^ada:[^:]*:|ada:$hash:|" "$accounts/etc/shadow"
  hash=$(openssl rand -hex 8 | openssl passwd -6 -stdin)
  echo "cleo:x:1002:1002:Cleo:/home/cleo:/bin/bash" >>"$accounts/etc/passwd"
  echo "cleo:$hash:19500:0:99999:7:::" >>"$accounts/etc/shadow"
  echo "cleo:x:1002:" >>"$accounts/etc/group"
  echo "cleo:!::" >>"$accounts/etc/gshadow"
  curl -sSf --cacert "$devserverCa" -o /dev/null -H 'Content-Type: application/json' \
    -d "{\"UserName\": \"ada\", \"Password\": \"$password\"}" \
    "$(cat "$root/devserver.url")/__devserver/credentials/$credentialId"
  echo "The development server serves ada's credential under $credentialId."
  serve testing/clientitems/commands/RandomizePasswordCommand.xml \
    A774EDE4-5CEF-4905-928D-5A805357928D B78345F7-E743-404B-AB73-C25B8D410FEE null false

  coreLines=$(wc -l <"$logs/zvcored.log")
  localSecurityLines=$(wc -l <"$logs/zvlocalsecurityd.log")
  build/localsecurity/zvlocalsecurityd 2>"$root/zvlocalsecurityd.stderr" &
  localSecurity=$!
  build/zvcored/zvcored 2>/dev/null &
  core=$!
  for _ in $(seq 300); do
    tail -n +$((localSecurityLines + 1)) "$logs/zvlocalsecurityd.log" |
      grep -qE 'Service account for Secure Token support provisioned|Failed to provision' && break
    sleep 0.1
  done
  echo "zvlocalsecurityd, asked by zvcored's policy cycle:"
  tail -n +$((localSecurityLines + 1)) "$logs/zvlocalsecurityd.log" |
    grep -E 'credential|[Ss]ervice account|_dravik|client item' | sed 's/^[^]]*] /  /' || true
  echo "The account lines of _dravik in the fixture accounts:"
  if ! grep '^_dravik:' "$accounts/etc/passwd" | sed 's/^/  passwd:  /'; then
    echo "  (no _dravik)"
    kill -TERM "$core" "$localSecurity"
    return 1
  fi
  grep -E '^[^:]*:[^:]*:[^:]*:(.*,)?_dravik(,|$)' "$accounts/etc/group" | sed 's/^/  group:   /'
  awk -F: '$1 == "_dravik" {print "  shadow:  " $1 ":(its password hash):" $3 ":" $4 ":" $5 ":" $6 ":" $7 ":" $8 ":" $9}' \
    "$accounts/etc/shadow"
  sed 's/^/  AccountsService: /' "$accounts/var/lib/AccountsService/users/_dravik" 2>/dev/null || true

  randomize=$(curl -sSf --cacert "$devserverCa" "$tasks" -H 'Content-Type: application/json' \
    -d @testing/clientitems/commands/RandomizeCleoPasswordTask.json |
    sed 's/.*"InstanceId": *"\([^"]*\)".*/\1/')
  event=""
  for _ in $(seq 300); do
    event=$(grep -l 'c3="6CE8CBD2' "$agent/Transfer/Ready"/*.evt.xml 2>/dev/null | head -1 || true)
    [ -n "$event" ] && break
    sleep 0.1
  done
  kill -TERM "$core" "$localSecurity"
  wait "$core" "$localSecurity" || true
  echo "The randomization task $randomize, as zvlocalsecurityd and zvcored logged it:"
  tail -n +$((localSecurityLines + 1)) "$logs/zvlocalsecurityd.log" |
    grep -E 'Randomizing password|Change authorization|Received change request|Changing password' |
    sed 's/^[^]]*] /  /' || true
  tail -n +$((coreLines + 1)) "$logs/zvcored.log" | grep -iE "Running task: $randomize|Randomized Password" |
    sed 's/^[^]]*] /  /' || true
  day=$(awk -F: '$1 == "cleo" {print $3}' "$accounts/etc/shadow")
  echo "cleo's last password change: day $day ($(date -u -d "@$((day * 86400))" +%F))"
  if [ -z "$event" ]; then
    echo "(no password change event was spooled)"
    return 1
  fi
  xmlsec1 --verify --pubkey-cert-pem "$root/agent-certificate.pem" "$event" >/dev/null 2>&1 &&
    echo "xmlsec1 verifies the signed event $(basename "$event")."
  echo "The rows of the event (the user; its password change: c1 the"
  echo "last change, c2 the new password encrypted for the server, c3 the encryption, c4 no error,"
  echo "c5 the server's change id):"
  xmllint --xpath "//*[local-name()='row']" "$event" | sed 's/^/  /'
}
echo
echo "== The service account and a randomized password =="
serviceAccountDemo

# --- A user and a group provisioned by the server's client items -------------------------------
# The two provisioned-user and provisioned-group items of the server, adapted to the fixture
# accounts: a new user dana (no relative id; a random first password the server authorizes, as
# the store and the server hold none for it) and a new group devs holding exactly ada, the users
# whose names begin with c, and dana, and never bob. The core daemon runs again, without a policy
# cycle (which would give the service account a new password meanwhile), to keep the passwords
# the local security daemon stores; the driver sends both items in one request, as the core
# daemon's provisioning commands do, shows the account lines and the spooled event, then sends
# the same request again, and each item alone, showing that no account file changed and no event
# was spooled. Full names are changed with the service account's credentials, made in the step
# above. The shadow tools change the fixture accounts (directory.json's account root) only for
# root.
provisioningDemo() {
  local core tool timing status=0
  if [ "$(id -u)" != 0 ]; then
    echo "(skipped: the shadow tools change the fixture accounts only for root)"
    return
  fi
  for tool in /usr/sbin/useradd /usr/sbin/usermod /usr/sbin/groupadd /usr/sbin/chpasswd \
    /usr/bin/gpasswd; do
    if [ ! -x "$tool" ]; then
      echo "(skipped: the account tool $tool is not installed)"
      return
    fi
  done
  timing=$(cat "$root/etc/velmora/timing.json")
  echo '{"clientItemPolicyInterval": 3600}' >"$root/etc/velmora/timing.json"
  startCoreDaemon
  build/testing/demo/zvdemo provision build/localsecurity/zvlocalsecurityd \
    "$root/var/lib/devserver/pki/dev-server.pem" testing/demo/clientitems/ProvisionedUser.xml \
    testing/demo/clientitems/ProvisionedUserGroup.xml || status=$?
  kill -TERM "$core" 2>/dev/null || true
  wait "$core" || true
  echo "$timing" >"$root/etc/velmora/timing.json"
  return "$status"
}
echo
echo "== A user and a group provisioned =="
provisioningDemo
# --- end of the provisioning step ---------------------------------------------------------------

# --- Resource discovery -------------------------------------------------------------------------
# A fixture executable (a universal Mach-O file of an x86_64 and an arm64 slice) is recorded by
# a scan of the file inventory daemon. The development server then lists a discovery job for
# the file resource discoverer that names the executable by its SHA-256 digest, and a task that
# runs the resource discovery command. The core daemon, started again, hands the command to the
# file inventory daemon, which fetches the job with its bearer token, finds the file by digest,
# looks into it and spools one signed answer: its signature, its header rows (one per slice)
# and its embedded Info.plist.
discoveryDemo() {
  local folder="$root/srv/discovery" job=0A0B0C0D-0000-4000-8000-00000000D15C digest
  local event="" core fileInventory discover coreLines fileInventoryLines
  if [ ! -f build/testing/machofiles/signed-universal ]; then
    echo "(skipped: the fixture executables are made only where the tests are built)"
    return
  fi
  mkdir -p "$folder/bin"
  cp build/testing/machofiles/signed-universal "$folder/bin/hello"
  printf '#!/bin/sh\necho hello\n' >"$folder/bin/hello.sh"
  if ! build/testing/demo/zvdemo file-inventory build/fileinventory/daemon/zvfileinventoryd \
    "$folder" >"$root/discovery-scan.txt"; then
    cat "$root/discovery-scan.txt"
    return 1
  fi
  echo "zvfileinventoryd recorded $folder in its file hash database."
  digest=$(openssl dgst -sha256 -binary "$folder/bin/hello" | base64)
  curl -sSf --cacert "$devserverCa" -o /dev/null -H 'Content-Type: application/json' \
    "$(cat "$root/devserver.url")/__devserver/discoverableResources" -d "[{
    \"ResourceDiscoveryId\": \"$job\", \"AgentResourceDiscoveryId\": \"0120439E-2FFB-422E-BBDB-F3E668534788\",
    \"Resources\": [{\"ResourceId\": \"7A000000-0000-4000-8000-000000000001\", \"DiscoveryXml\":
    \"<resource guid='5E5E5E5E-0000-4000-8000-000000000001'><resourceTypeKeys><resourceTypeKey Hash='$digest'/></resourceTypeKeys></resource>\"}]}]"
  echo "The development server lists discovery job $job for the file with SHA-256 $digest."
  serve testing/clientitems/commands/ResourceDiscoveryCommand.xml \
    77582EF2-BD52-4D32-8DC5-8CCD9130AA6E B78345F7-E743-404B-AB73-C25B8D410FEE null false
  coreLines=$(wc -l <"$logs/zvcored.log")
  fileInventoryLines=$(wc -l <"$logs/zvfileinventoryd.log")
  discover=$(curl -sSf --cacert "$devserverCa" "$tasks" -H 'Content-Type: application/json' \
    -d '{"CommandId": "77582ef2-bd52-4d32-8dc5-8ccd9130aa6e"}' |
    sed 's/.*"InstanceId": *"\([^"]*\)".*/\1/')
  # The core daemon keeps a one-way message's connection for a while (companionSendGrace) and
  # takes the daemon's end within that time for a lost message: a second is enough here.
  echo '{"clientItemPolicyInterval": 1, "taskPollingInterval": 1, "companionSendGrace": 1}' \
    >"$root/etc/velmora/timing.json"
  build/fileinventory/daemon/zvfileinventoryd 2>"$root/zvfileinventoryd.stderr" &
  fileInventory=$!
  build/zvcored/zvcored 2>/dev/null &
  core=$!
  for _ in $(seq 300); do
    event=$(grep -l "resourceDiscovererGuid=\"{$job}\"" "$agent/Transfer/Ready"/*.evt.xml 2>/dev/null |
      head -1 || true)
    [ -n "$event" ] && break
    sleep 0.1
  done
  sleep 1.5
  kill -TERM "$core" "$fileInventory"
  wait "$core" "$fileInventory" || true
  echo "The discovery task $discover, as zvcored and zvfileinventoryd logged it:"
  tail -n +$((coreLines + 1)) "$logs/zvcored.log" | grep -iE "Running task: $discover|resourcediscovery" |
    sed 's/^[^]]*] /  /' || true
  tail -n +$((fileInventoryLines + 1)) "$logs/zvfileinventoryd.log" |
    grep -vE 'Received connection request|Starting zvfileinventoryd|version = ' |
    sed 's/^[^]]*] /  /' || true
  if [ -z "$event" ]; then
    echo "(no discovery answer was spooled)"
    return 1
  fi
  if xmlsec1 --verify --pubkey-cert-pem "$root/agent-certificate.pem" "$event" >/dev/null 2>&1; then
    echo "The answer $(basename "$event") is signed (xmlsec1 verifies it)."
  fi
  echo "Its Mach-O header rows, x86_64 then arm64 (c1 magic, c2 CPU type, c3 subtype, c4 file"
  echo "type, c5 and c6 the load commands' count and size, c7 flags):"
  xmllint --xpath "//*[local-name()='dataClass'][@guid='CFFC8C48-A0A3-4314-A6B5-F819F9FDF866']/*[local-name()='row']" \
    "$event" | sed 's/^/  /'
}
echo
echo "== Resource discovery =="
discoveryDemo

# What the logs hold. The file inventory daemon runs only in its own step and the local security
# daemon only beside the core daemon's first run, so calls to them at other times fail and say
# so; before its first registration the core daemon has no client item database to name; on
# Linux there is never a legacy settings file to migrate; a machine without DMI tables (a
# container) has no serial number for the machine inventory; the demo driver's sample
# configuration names a server that does not exist. Every other error line is a fault.
expectedBecause() {
  case "$1" in
    *"com.velmora.zvfileinventory is invalid"*) echo "the file inventory daemon runs later" ;;
    *"com.velmora.zvlocalsecurity is invalid"*)
      echo "the local security daemon runs beside some of the core daemon's runs only" ;;
    *"failed to get client item for ID 13B284DD-9673-4F13-B4AE-F5BF428DB3C3"*)
      echo "the service account's password is stored only once the account is made" ;;
    *"Failed to read the DMI product serial number"*)
      [ -r /sys/class/dmi/id/product_serial ] || echo "this machine has no DMI tables" ;;
    *"Failed to obtain the database path"* | *"Cannot derive client item database name"*)
      echo "not registered yet" ;;
    *"qel-config.plist"*) echo "no legacy settings to migrate" ;;
    *) echo "" ;;
  esac
}
echo "Error lines in the logs:"
unexpected=0
for log in "$logs"/*.log; do
  program=$(basename "$log" .log)
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    text=${line#*] }
    because=$(expectedBecause "$text")
    if [ "$program" = zvdemo ]; then because=${because:-"the demo driver's own sample"}; fi
    if [ -n "$because" ]; then
      echo "  $program: $text (expected: $because)"
    else
      echo "  $program: $text (UNEXPECTED)"
      unexpected=$((unexpected + 1))
    fi
  done < <(grep -E ' (Error|Fault) \[' "$log" | sed 's/^[^]]*] [A-Za-z]* \[[^]]*\] /] /' | sort -u)
done
echo "$unexpected unexpected error lines"

