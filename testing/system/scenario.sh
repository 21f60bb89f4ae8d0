#!/bin/bash
# The system test's scenario, run by velmora-system-test.service inside the booted guest (see
# scripts/system-test.sh). Each check writes "/var/lib/system-test/<check>": "passed" or
# "failed" on its first line, then its evidence. The whole run's output goes to
# "transcript.log" beside them.
set -uo pipefail
test=/opt/system-test
out=/var/lib/system-test
mkdir -p "$out"
exec >"$out/transcript.log" 2>&1
: >"$out/started"
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export DEBIAN_FRONTEND=noninteractive

units=(zvcored.service zvlocalsecurityd.service zvauthhost.service zvfileinventoryd.service
  zveventprocessord.service qeld.service zvfileinventoryd.path zveventuploaderd.path
  zveventuploaderd.timer)
daemons=(zvcored zvlocalsecurityd zvauthhost zvfileinventoryd zveventprocessord qeld)
agent=/var/lib/velmora/agent
devserverData=/var/lib/devserver
items=$devserverData/clientitems
agentPolicy=84296579-224E-4919-BA98-ABF3F3616AF9
commandType=B78345F7-E743-404B-AB73-C25B8D410FEE
filterType=78C51630-25B6-4222-9C4D-3441A98FC3FC
actionType=BFB235FE-E98C-4295-8DBD-089DB971947B
applicationControl='"3B307399-B6EE-4605-9C2C-00E107293AC7"'
deniedFolder=/opt/denied
hashMarked=/opt/marked/unique-tool
rightsFolder=/opt/rights
# A program in this folder is held until the console user's Trelvan answers (an approval policy).
approvalFolder=/opt/approval
right=com.example.demo.managed

say() { printf '%s %s\n' "$(date +%T.%N | cut -c1-12)" "$*"; }

# --- The README's "Installing and registering an agent", as written -----------------------------
# The scenario installs, registers, looks and removes with the commands of that section's steps,
# read from the README (a step is the code block after its "<!-- step: name -->" line), run as
# root in a shell of their own with the section's four settings: the folder of the packages, the
# server's authority, the server and the install code.
readme=$test/README.md
installCode=SYST-EMTE-ST01
readmeStep() {
  awk -v marker="<!-- step: $1 -->" '
    { line = $0; sub(/^[ \t]+/, "", line) }
    line == marker { found = 1; next }
    found && line ~ /^```/ { if (inside) exit; inside = 1; next }
    inside { print line }' "$readme"
}
# Runs one step; its output. A step that names a setting the section does not set fails.
runStep() {
  local commands
  commands=$(readmeStep "$1")
  [ -n "$commands" ] || {
    echo "the README has no step \"$1\""
    return 1
  }
  packages=$test/packages authority=$ca server=$url code=$installCode bash -euc "$commands" 2>&1
}
# The section's settings are the four the scenario gives its steps.
readmeSettings() { readmeStep settings | sed -n 's/^\([a-z]*\)=.*/\1/p' | sort | paste -sd' '; }

# result <check> passed|failed <evidence lines...>
result() {
  local check=$1 status=$2
  shift 2
  printf '%s\n' "$status" "$@" >"$out/$check"
  say "== $check: $status"
  printf '   %s\n' "$@"
}

# Waits up to <seconds> for a command to succeed, checking every fifth of a second.
waitFor() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

mainPid() { systemctl show -P MainPID "$1"; }
# One pass of the event uploader, as its timer and its watch of the spool start it: how it ended.
uploaderPass() {
  systemctl start zveventuploaderd.service
  echo "result $(systemctl show -P Result zveventuploaderd.service)," \
    "exit status $(systemctl show -P ExecMainStatus zveventuploaderd.service)," \
    "$(systemctl is-failed zveventuploaderd.service)"
}
now() { date +%s%N; }
milliseconds() { echo $((($(now) - $1) / 1000000)); }
# The journal's lines of the agent's units since a time (a "journalctl --since" value).
agentJournal() {
  local since=$1
  shift
  journalctl --no-pager -q -o cat --since "$since" "$@" $(printf -- '-u %s ' "${units[@]}")
}

# --- Before anything of the agent runs: the guest's own file systems only ----------------------
# systemd-nspawn mounts files of the host (/run/host/os-release, /run/host/incoming): every mount
# of a device that holds a host file system, and everything under /run/host, is unmounted, so
# that the enforcement service's marks on "every local file system" reach the image alone.
isolateFromHost() {
  local root device point type
  root=$(awk '$5 == "/" {print $3}' /proc/self/mountinfo)
  for _ in 1 2 3 4 5; do
    local foreign=()
    while read -r device point type; do
      [ "$device" = "$root" ] && continue
      case "$type" in proc | sysfs | cgroup | cgroup2 | devpts | mqueue | hugetlbfs | fusectl) continue ;; esac
      if [[ "$point" == /run/host || "$point" == /run/host/* ]] ||
        grep -qx "$device" "$test/host-devices"; then
        foreign+=("$point")
      fi
    done < <(awk '{print $3, $5, $(NF-2)}' /proc/self/mountinfo)
    [ ${#foreign[@]} -eq 0 ] && return 0
    printf '%s\n' "${foreign[@]}" | sort -ru | while read -r point; do
      umount -l "$point" 2>/dev/null || true
    done
  done
  return 1
}

# --- The development management server, a test-only program of the guest ----------------------
# serve <file> <item id> <type id> <subtype id or null> <applicable> [<client class id>]
serve() {
  cp "$1" "$items/$2.xml"
  printf '{"TypeId":"%s","SubTypeId":%s,"Applicable":%s%s}\n' "$3" "$4" "$5" \
    "${6:+,\"ClientClassId\":\"$6\"}" >"$items/$2.json"
}
startDevServer() {
  mkdir -p "$items"
  local c=$test/clientitems
  # The sample application-control configuration, with events processed every minute rather
  # than every ten hours.
  serve "$c/valid/ApplicationControlConfigPolicyContract.xml" \
    0E0A0005-7C1D-4E2B-9A55-000000000005 $agentPolicy '"D2472570-096B-47BB-AF85-953689AF6867"' true
  sed -i 's|<IntervalEvents>[0-9]*</IntervalEvents>|<IntervalEvents>1</IntervalEvents>|' \
    "$items/0E0A0005-7C1D-4E2B-9A55-000000000005.xml"
  serve "$c/valid/MacAgentConfigurationContract.xml" \
    0E0A0019-7C1D-4E2B-9A55-000000000019 $agentPolicy '"9C541B6A-4804-49D8-9D8E-B861FD20230A"' true
  # A program copied into the denied folder is denied by its path.
  serve "$c/demo/DenyCopiedProgramPolicy.xml" \
    0E0A0107-7C1D-4E2B-9A55-000000000107 $agentPolicy "$applicationControl" true
  serve "$c/demo/DenyCopiedProgramFilter.xml" \
    0E0A0108-7C1D-4E2B-9A55-000000000108 $filterType null false 2936AA58-0006-4950-B615-89DFBC38C1A2
  sed -i "s|@DEMO_FOLDER@|$deniedFolder|" "$items/0E0A0108-7C1D-4E2B-9A55-000000000108.xml"
  serve "$c/demo/DenyExecuteAction.xml" \
    0E0A0109-7C1D-4E2B-9A55-000000000109 $actionType null false DB820BD7-1497-4265-B6BC-26D5E3F3A723
  # A program marked by its own bytes is denied by its digest, wherever it lies.
  mkdir -p "$(dirname "$hashMarked")"
  cp /bin/true "$hashMarked"
  printf 'velmora system test' >>"$hashMarked"
  serve "$c/system/DenyByHashPolicy.xml" \
    0E0A0201-7C1D-4E2B-9A55-000000000201 $agentPolicy "$applicationControl" true
  serve "$c/system/DenyByHashFilter.xml" \
    0E0A0202-7C1D-4E2B-9A55-000000000202 $filterType null false 99526A87-D112-4728-8853-42CC6FC38EA0
  sed -i "s|@SHA1@|$(openssl dgst -sha1 -binary "$hashMarked" | base64)|" \
    "$items/0E0A0202-7C1D-4E2B-9A55-000000000202.xml"
  # Programs in the rights folder get a managed right through the authorization plug-in.
  serve "$c/demo/ManagedRightPolicy.xml" \
    0E0A0121-7C1D-4E2B-9A55-000000000121 $agentPolicy "$applicationControl" true
  serve "$c/demo/ManagedRightFilter.xml" \
    0E0A0122-7C1D-4E2B-9A55-000000000122 $filterType null false 2936AA58-0006-4950-B615-89DFBC38C1A2
  sed -i "s|@RIGHTS_FOLDER@|$rightsFolder|" "$items/0E0A0122-7C1D-4E2B-9A55-000000000122.xml"
  serve "$c/demo/ManagedRightAction.xml" \
    0E0A0123-7C1D-4E2B-9A55-000000000123 $actionType null false 1A4C15D8-3480-432C-9AEC-2CC26137AF95
  # Programs in the approval folder are held for the user's answer: an administrator's approval.
  serve "$c/demo/HoldForApprovalFilter.xml" \
    0E0A0112-7C1D-4E2B-9A55-000000000112 $filterType null false 2936AA58-0006-4950-B615-89DFBC38C1A2
  sed -i "s|@APPROVAL_FOLDER@|$approvalFolder|" "$items/0E0A0112-7C1D-4E2B-9A55-000000000112.xml"
  serve "$c/demo/HoldForApprovalMessage.xml" \
    0E0A0113-7C1D-4E2B-9A55-000000000113 $actionType null false CBE8724C-3EDA-418B-9C5B-82070E374651
  # The demonstration's id of this policy is the inventory filter's here.
  serve "$c/demo/HoldForApprovalPolicy.xml" \
    0E0A0114-7C1D-4E2B-9A55-000000000114 $agentPolicy "$applicationControl" true
  sed -i "s|0E0A0111-7C1D-4E2B-9A55-000000000111|0E0A0114-7C1D-4E2B-9A55-000000000114|" \
    "$items/0E0A0114-7C1D-4E2B-9A55-000000000114.xml"
  # The commands of step 4.
  serve "$c/commands/RandomizePasswordCommand.xml" A774EDE4-5CEF-4905-928D-5A805357928D \
    $commandType null false
  serve "$c/commands/ResourceDiscoveryCommand.xml" 77582EF2-BD52-4D32-8DC5-8CCD9130AA6E \
    $commandType null false
  serve "$c/system/FileScanCommand.xml" 31D79731-D20E-41E8-AD5F-55320A8BAD58 $commandType null false
  serve "$c/demo/InventoryFiles.xml" 0E0A0110-7C1D-4E2B-9A55-000000000110 $filterType null \
    false 2936AA58-0006-4950-B615-89DFBC38C1A2
  serve "$c/demo/InventoryReport.xml" 0E0A0111-7C1D-4E2B-9A55-000000000111 $filterType null \
    false 2936AA58-0006-4950-B615-89DFBC38C1A2
  sed -i "s|@INVENTORY_FOLDER@|/srv/discovery|" "$items"/0E0A011[01]-*.xml

  LD_LIBRARY_PATH=$test/lib "$test/zvdevserver" --data "$devserverData" \
    --agent-certificate "$out/agent-certificate.pem" >"$out/devserver.url" 2>"$out/devserver.err" &
  waitFor 20 test -s "$out/devserver.url" || return 1
  url=$(cat "$out/devserver.url")
  ca=$devserverData/pki/dev-ca.pem
  tasks="$url/__devserver/tasks"
}

task() { curl -sSf --cacert "$ca" "$tasks" -H 'Content-Type: application/json' -d "$1"; }

# --- 1. Installed --------------------------------------------------------------------------------
unitStates() {
  local unit
  for unit in "${units[@]}"; do
    printf '%s %s %s\n' "$unit" "$(systemctl is-enabled "$unit" 2>&1)" \
      "$(systemctl is-active "$unit" 2>&1)"
  done
}
allUp() {
  local unit
  for unit in "${units[@]}"; do
    [ "$(systemctl is-active "$unit")" = active ] || return 1
  done
}
# Error lines the agent logs by design before it is registered: no server to register with or
# poll, no platform for the file hash database (so no file inventory service), no configuration,
# client item database or policies yet (every launch is allowed with a line), and on Linux never
# a legacy settings file to migrate.
expectedWhileUnregistered() {
  case "$1" in
    "Agent registration failed: The required endpoint URL is invalid or missing.") return 0 ;;
    "Tasks will not be polled because the agent is not registered") return 0 ;;
    "Cannot construct file hash database: Platform ID not specified in agent configuration") return 0 ;;
    "File inventory cannot proceed (no file hash database); exiting") return 0 ;;
    "Failed to load legacy "*) return 0 ;;
    "Unable to load agent configuration: "*"agentconfiguration.json: No such file or directory") return 0 ;;
    "Failed to obtain the database path from configuration.") return 0 ;;
    # qeld may start before the core daemon has written the configuration.
    "DravikQEL E: Unable to find file @ "*"agentconfiguration.json, please verify that the file exists before continuing.") return 0 ;;
    "Could not find configuration file at "*"agentconfiguration.json") return 0 ;;
    "Client item database path is null, setting applicable policies to nothing.") return 0 ;;
    "Client items db path is null, clearing provisioned user group resource contracts.") return 0 ;;
    "No application policies detected, allowing process "*) return 0 ;;
    "Policy evaluation failed, allowing process "*" to execute") return 0 ;;
    "Error sending events to file inventory daemon: The connection to the service com.velmora.zvfileinventory is invalid.") return 0 ;;
    # The core daemon makes the agent certificate at its first start, while the others start.
    "Unable to load certificate from /var/lib/velmora/agent/Certificates/SelfSigned.cer: "*) return 0 ;;
    "Unable to load private key from /var/lib/velmora/agent/Certificates/SelfSigned.pem: "*) return 0 ;;
    # The package starts the core daemon first, and its first call may come before the
    # processor listens.
    "The connection to the service com.velmora.zveventprocessor is invalid.") return 0 ;;
  esac
  return 1
}
# A daemon's own first line in the journal, with its priority.
firstLine() {
  local message
  message=$(journalctl --no-pager -q -o cat -t "$1" -u "$1.service" --since "$2" | head -1)
  [ -n "$message" ] || return 1
  printf '%s (priority %s)\n' "$message" "$(journalctl --no-pager -q -o json -t "$1" \
    -u "$1.service" --since "$2" | head -1 | grep -o '"PRIORITY":"[0-9]"' | tr -dc 0-9)"
}

stepInstalled() {
  local since evidence=() status=passed line unit
  since=$(date '+%F %T')
  mkdir -p /etc/velmora
  # Shorter waits than an installation's defaults: a policy cycle every second, events processed
  # every two seconds, the server's tasks polled every second.
  cat >/etc/velmora/timing.json <<'JSON'
{"clientItemPolicyInterval": 1, "eventProcessingInterval": 2, "taskPollingInterval": 1,
 "companionSendGrace": 1}
JSON
  # apt asks before it installs a dependency; the scenario answers yes, as an administrator would.
  echo 'APT::Get::Assume-Yes "true";' >/etc/apt/apt.conf.d/90system-test
  local settings output started qt
  settings=$(readmeSettings)
  evidence+=("the README's settings: $settings")
  [ "$settings" = "authority code packages server" ] || status=failed
  # A machine with a desktop takes both packages at once, the desktop one with its toolkit from
  # apt (the agent package alone, as a server takes it, is the agent-alone check's).
  dpkg-query -W -f '${Package}\n' | sort >"$out/packages-before-the-agent"
  started=$(now)
  if ! output=$(runStep install-desktop); then
    result installed failed "${evidence[@]}" "the README's install-desktop step failed:" "$output"
    return 1
  fi
  qt=$(installedQt)
  evidence+=("the README's install-desktop step, $(readmeStep install-desktop): $(milliseconds "$started") ms; $(grep -m1 '^Need to get' <<<"$output"); $(versions); with $qt")
  # Its toolkit came from the guest's apt cache, as laid out: the guest needs no registry.
  grep -q '^Need to get 0 B/' <<<"$output" || status=failed
  [ -n "$qt" ] && [ -f /etc/xdg/autostart/com.velmora.Trelvan.desktop ] || status=failed
  # The programs that run as users, set-group-id to the agent's group: the kernel keeps each user
  # out of their own copy, and the daemons refuse one without the group.
  local program mode
  for program in Trelvan Wrenfield zvagentctl; do
    mode=$(stat -c '%a %U:%G' "/usr/lib/velmora/$program" 2>&1)
    evidence+=("/usr/lib/velmora/$program: $mode")
    [ "$mode" = "2755 root:velmora" ] || status=failed
  done
  waitFor 30 allUp
  sleep 3 # a unit that fails soon after its start would show it now
  local restarts
  while read -r unit enabled active; do
    restarts=$(systemctl show -P NRestarts "$unit" 2>/dev/null || echo 0)
    evidence+=("$unit: $enabled, $active, $restarts restarts")
    [ "$enabled" = enabled ] && [ "$active" = active ] || status=failed
    # A daemon that ended on its own since the installation: how it ended, and its last lines.
    if [ "${restarts:-0}" -gt 0 ] 2>/dev/null; then
      status=failed
      evidence+=("UNEXPECTED restart of $unit: $(journalctl --no-pager -q -o cat --since "$since" -u "$unit" |
        grep -E 'Main process exited|Failed with result|core-dump|Scheduled restart' | head -3 | paste -sd'|')")
      evidence+=("UNEXPECTED restart of $unit, its lines before: $(journalctl --no-pager -q -o cat --since "$since" -u "$unit" |
        grep -B4 -m1 'Main process exited' | head -4 | paste -sd'|')")
    fi
  done < <(unitStates)
  # The uploader's timer runs it five minutes after each boot, registered or not: with no
  # server in the configuration yet, the pass is skipped, not failed.
  line=$(uploaderPass)
  evidence+=("zveventuploaderd.service, one pass before registration: $line")
  [[ "$line" == "result exec-condition, "*", inactive" ]] || status=failed
  if systemctl --failed --no-legend | grep -q .; then
    status=failed
    evidence+=("failed units: $(systemctl --failed --no-legend | awk '{print $2}' | paste -sd' ')")
  fi
  # Each daemon's first line: its start line, at the info or notice level, or for those that
  # first say what they lack before registration, that error (listed below). The authorization
  # host logs nothing until it is asked.
  for unit in "${daemons[@]}"; do
    line=$(firstLine "$unit" "$since")
    evidence+=("$unit's first line: ${line:-(none: it logs nothing at start)}")
    if [ -n "$line" ] && [[ "$line" != *"(priority 5)" && "$line" != *"(priority 6)" ]] &&
      ! expectedWhileUnregistered "${line% (priority *}"; then
      status=failed
    fi
  done
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    if expectedWhileUnregistered "$line"; then
      evidence+=("error line, expected while unregistered: $line")
    else
      evidence+=("UNEXPECTED error line: $line")
      status=failed
    fi
  done < <(agentJournal "$since" -p err | sed 's/process [0-9][0-9]*/process N/g' | sort -u)
  # One journal line per log line (standard error goes to the journal too), naming real paths.
  local repeated logical
  repeated=$(agentJournal "$since" -o cat | sed -n 's/^\(zv[a-z]*\|qeld\): //p' | sort -u |
    while IFS= read -r line; do agentJournal "$since" -o cat | grep -qxF -- "$line" && echo "$line"; done)
  if [ -n "$repeated" ]; then
    status=failed
    evidence+=("lines in the journal twice: $(echo "$repeated" | head -3 | paste -sd'|')")
  else
    evidence+=("no line reaches the journal twice")
  fi
  logical=$(agentJournal "$since" -o cat | grep -E '/Library/|/usr/local/velmora' | head -3)
  if [ -n "$logical" ]; then
    status=failed
    evidence+=("lines naming logical paths: $(echo "$logical" | paste -sd'|')")
  else
    evidence+=("no line names a logical path (/Library/..., /usr/local/velmora/...)")
  fi
  result installed "$status" "${evidence[@]}"
}

# The desktop toolkit's libraries installed.
installedQt() {
  dpkg-query -W -f '${db:Status-Abbrev}${Package}\n' 'libqt*' 2>/dev/null | awk '/^ii/ {print $2}' | paste -sd' '
}

# --- 2. Registered ------------------------------------------------------------------------------
isRegistered() { runStep registered | grep -qx Registered; }
policiesShown() { runStep policies | grep -q 'Applicable policies, in evaluation order: [1-9]'; }
issuerErrorLogged() { runStep why | grep -qi 'issuer'; }

stepRegistered() {
  local evidence=() status=passed output since
  # First as an administrator who left out the server's authority: the attempt fails, neither
  # "register" nor "isregistered" says why, and the core daemon's journal does, as the README
  # tells.
  output=$(runStep register)
  evidence+=("the README's register step without the server's authority: $(paste -sd'|' <<<"$output")")
  if waitFor 30 issuerErrorLogged; then
    evidence+=("the README's why step: $(runStep why | grep -i issuer | tail -1)")
  else
    status=failed
    evidence+=("the README's why step shows no issuer error: $(runStep why | tail -2 | paste -sd'|')")
  fi
  output=$(runStep registered)
  evidence+=("the README's registered step then: $output")
  [ "$output" = "Not registered" ] || status=failed
  # Then the README's steps in order: the authority, the server, registered.
  for step in trust register; do
    output=$(runStep "$step") || status=failed
    evidence+=("the README's $step step: $(paste -sd'|' <<<"$output")")
  done
  if ! waitFor 60 isRegistered; then
    result registered failed "${evidence[@]}" "the README's registered step: $(runStep registered)" \
      "the README's why step: $(runStep why | tail -3 | paste -sd'|')"
    return 1
  fi
  evidence+=("the README's registered step: $(runStep registered)")
  # The uploader once, as its timer starts it, and once at the send-now marker, through its
  # watch of the spool: both passes end well.
  output=$(uploaderPass)
  evidence+=("zveventuploaderd.service, one pass: $output")
  [ "$output" = "result success, exit status 0, inactive" ] || status=failed
  local passes
  passes=$(journalctl --no-pager -q -o cat -u zveventuploaderd.service | grep -c 'Event uploader finishing')
  output=$(zvagentctl sendevents 2>&1)
  evidence+=("zvagentctl sendevents: $output")
  [ "$output" = "Sending events" ] || status=failed
  if waitFor 30 sh -c "[ \$(journalctl --no-pager -q -o cat -u zveventuploaderd.service | grep -c 'Event uploader finishing') -gt $passes ]"; then
    evidence+=("the marker started a pass through zveventuploaderd.path: $(systemctl show -P Result,ExecMainStatus zveventuploaderd.service | paste -sd' ')")
  else
    status=failed
    evidence+=("the marker started no pass: $(systemctl status --no-pager zveventuploaderd.path zveventuploaderd.service 2>&1 | head -12 | paste -sd'|')")
  fi
  systemctl is-failed -q zveventuploaderd.service zveventuploaderd.path && status=failed
  openssl x509 -in "$agent/Certificates/SelfSigned.cer" -out "$out/agent-certificate.pem"
  # An administrator whose credential the server holds, encrypted for the agent certificate, for
  # the service account that the next policy cycles make (step 4 shows it).
  adaPassword="Ada-$(openssl rand -hex 8)"
  useradd -m -G sudo ada
  echo "ada:$adaPassword" | chpasswd
  curl -sSf --cacert "$ca" -o /dev/null -H 'Content-Type: application/json' \
    -d "{\"UserName\": \"ada\", \"Password\": \"$adaPassword\"}" \
    "$url/__devserver/credentials/A1B2C3D4-0000-4000-8000-000000000009" ||
    evidence+=("the development server did not take ada's credential")
  if waitFor 60 sh -c 'zvagentctl listclientitems -p 2>/dev/null | grep -q "Deny a program by its digest"'; then
    evidence+=("the README's policies step:")
    while IFS= read -r line; do evidence+=("  $line"); done < <(runStep policies)
  else
    status=failed
    evidence+=("the policies never arrived: $(runStep policies | tr '\n' ' ')")
  fi
  # The core daemon names the enabled policies in the agent configuration once it has processed
  # them, a moment after the client items hold them: a restart before that leaves the new
  # enforcement service with none until the next cycle.
  if ! waitFor 60 grep -qi 0E0A0201-7C1D-4E2B-9A55-000000000201 "$agent/agentconfiguration.json"; then
    status=failed
    evidence+=("the agent configuration never named the enabled policies")
  fi
  # qelpolicy, in the same step, shows the set the enforcement service loads from them.
  if waitFor 30 policiesShown; then
    evidence+=("the README's policies step then: $(runStep policies | grep 'Applicable policies')")
  else
    status=failed
    evidence+=("qelpolicy shows no policy: $(runStep policies | tail -5 | paste -sd'|')")
  fi
  # Registered and synchronised; every unit restarted logs no error. The local security daemon
  # read its configuration before the registration named the server and made the keys: it takes
  # them at this restart (or when its first inventory finds no certificate and ends it), and makes
  # the service account then (step 4 shows it).
  if grep -q '^_dravik:' /etc/passwd; then
    evidence+=("the service account was already made before the restart")
  fi
  # Only the new processes count: the old ones may still log in their last moments.
  local old=() unit
  for unit in "${units[@]}"; do old+=("$(systemctl show -P MainPID "$unit")"); done
  since=$(date '+%F %T')
  systemctl restart "${units[@]}"
  waitFor 30 allUp
  sleep 3
  local errors
  errors=$(agentJournal "$since" -p err -o short |
    grep -vE "\[($(IFS='|'; echo "${old[*]}"))\]: " | sed 's/^[^]]*\]: //' |
    sed 's/process [0-9][0-9]*/process N/g' | sort -u)
  if [ -n "$errors" ]; then
    status=failed
    evidence+=("error lines after every unit restarted:" "$errors")
  else
    evidence+=("after a restart of every unit: no line at error or fault level")
  fi
  result registered "$status" "${evidence[@]}"
}

# --- 3. Enforced --------------------------------------------------------------------------------
# Runs a program; "ran" or "refused: <error>".
launch() {
  local output
  if output=$("$@" 2>&1); then echo ran; else echo "refused: ${output##*: }"; fi
}
isDenied() { [ "$(launch "$1")" != ran ]; }

stepEnforced() {
  local evidence=() status=passed answer event
  mkdir -p "$deniedFolder"
  cp /bin/true "$deniedFolder/copied-tool"
  waitFor 30 isDenied "$deniedFolder/copied-tool"
  for program in "$deniedFolder/copied-tool" "$hashMarked" /bin/true; do
    answer=$(launch "$program")
    evidence+=("$program: $answer")
    case "$program:$answer" in
      /bin/true:ran | "$deniedFolder"/*:refused* | "$hashMarked":refused*) ;;
      *) status=failed ;;
    esac
  done
  # qeld's decision lines, as the README's decisions step shows them.
  evidence+=("the README's decisions step, its lines of these programs:")
  while IFS= read -r line; do evidence+=("  $line"); done < <(runStep decisions |
    sed 's/^.*qeld\[[0-9]*\]: //' | grep -F -e "$deniedFolder" -e "$hashMarked" -e /bin/true |
    sed 's/process [0-9]*/process N/' | sort -u | head -6)
  runStep decisions | grep -q "Deny process rights for process [0-9]* ($deniedFolder/copied-tool)" ||
    status=failed
  # Path rules apply to launches from every mount namespace (sandboxed units have their own).
  local unnamed
  unnamed=$(journalctl --no-pager -q -o cat -u qeld.service | grep -c 'has no name here')
  evidence+=("launches qeld could not name: $unnamed")
  [ "$unnamed" = 0 ] || status=failed
  # Every launch waits for qeld's event reader: it runs at user-interactive priority.
  local niceness
  niceness=$(for task in /proc/"$(systemctl show -P MainPID qeld)"/task/*/stat; do
    sed 's/.*) //' "$task" | awk '{print $17}'; done | sort -n | uniq -c | awk '{print $1 " at " $2}' |
    paste -sd' ')
  evidence+=("qeld's threads by niceness: $niceness")
  grep -q -- ' at -20' <<<" $niceness" || status=failed
  evidence+=("the file systems it watches (every local one): $(awk '{print $5 " (" $(NF-2) ")"}' \
    /proc/self/mountinfo | grep -vE '\((proc|sysfs|cgroup2?|devpts|mqueue|hugetlbfs|fusectl)\)' | paste -sd' ')")
  # The denial's event: processed, signed, uploaded and verified by the server.
  if waitFor 150 sh -c "grep -l -F '$deniedFolder/copied-tool' $devserverData/events/*.evt.xml >/dev/null 2>&1"; then
    event=$(grep -l -F "$deniedFolder/copied-tool" "$devserverData"/events/*.evt.xml | head -1)
    event=$(basename "$event" .evt.xml)
    evidence+=("the server received the denial's event: $(grep -F "$event" "$devserverData/events.log" | head -1)")
    grep -F "$event" "$devserverData/events.log" | grep -q 'signature=valid' || status=failed
  else
    status=failed
    evidence+=("the server received no event of the denial; events.log: $(tr '\n' ' ' <"$devserverData/events.log" 2>/dev/null)")
  fi
  result enforced "$status" "${evidence[@]}"
}

# --- 3b. File systems mounted while qeld runs ---------------------------------------------------
# A program denied by its digest is denied from file systems mounted after qeld started: a tmpfs
# root mounts, the runtime folder logind mounts for a user who logs in, a tmpfs a user mounts in
# a namespace of their own; each can be unmounted while qeld runs.
stepMounts() {
  local evidence=() status=passed pid seccomp answer uid runtime output line
  pid=$(mainPid qeld)
  seccomp=$(awk '/^Seccomp:/ {print $2}' "/proc/$pid/status")
  evidence+=("qeld (pid $pid) runs under its unit's system call filter: Seccomp $seccomp (2: a filter)")
  [ "$seccomp" = 2 ] || status=failed
  # Each file system is given a moment to be watched: following mounts is not instant.
  mkdir -p /mnt/later
  mount -t tmpfs later /mnt/later
  cp "$hashMarked" /mnt/later/tool
  sleep 1
  for _ in 1 2 3; do
    answer=$(launch /mnt/later/tool)
    evidence+=("/mnt/later/tool (a tmpfs root mounted after qeld started): $answer")
    [[ "$answer" == refused* ]] || status=failed
  done
  if output=$(umount /mnt/later 2>&1); then
    evidence+=("umount /mnt/later while qeld runs: unmounted")
  else
    status=failed
    evidence+=("umount /mnt/later while qeld runs: $output")
  fi
  # A log-in through logind: it mounts the user's runtime folder when her session starts, and
  # unmounts it a while after her last session ends.
  useradd -m dora
  uid=$(id -u dora)
  runtime=/run/user/$uid
  output=$(runuser -l dora -c "sleep 1 && cp $hashMarked \$XDG_RUNTIME_DIR/tool && \
    echo \"runtime folder \$XDG_RUNTIME_DIR: \$(stat -f -c %T \$XDG_RUNTIME_DIR)\" && \
    \$XDG_RUNTIME_DIR/tool; echo \"exit \$?\"" 2>&1)
  evidence+=("$runtime/tool (mounted by logind as dora logged in): $(echo "$output" | paste -sd'|')")
  if ! grep -qx "runtime folder $runtime: tmpfs" <<<"$output" || ! grep -qx 'exit 126' <<<"$output"; then
    status=failed
  fi
  # logind stops a user's runtime folder a delay after her last session, later still on a loaded
  # machine: what counts is that it comes, not how soon.
  local ended=$SECONDS
  if waitFor 300 sh -c "! mountpoint -q $runtime"; then
    evidence+=("$runtime once dora's session ended: unmounted by logind ($((SECONDS - ended)) s later)")
  else
    status=failed
    evidence+=("$runtime once dora's session ended: still mounted ($(journalctl --no-pager -q -o cat -u "user-runtime-dir@$uid" | tail -2 | paste -sd'|'))")
  fi
  mkdir -p /mnt/own
  output=$(runuser -u dora -- unshare -Urm sh -c "mount -t tmpfs own /mnt/own && cp $hashMarked /mnt/own/tool && sleep 1 && /mnt/own/tool; echo \"exit \$?\"; umount /mnt/own && echo unmounted" 2>&1)
  evidence+=("/mnt/own/tool (a tmpfs dora mounts in a namespace of her own): $(echo "$output" | paste -sd'|')")
  if ! grep -q '^exit 126$' <<<"$output" || ! grep -q '^unmounted$' <<<"$output"; then
    status=failed
  fi
  if journalctl --no-pager -q -o cat -u qeld.service | grep -q "mount reports"; then
    status=failed
    evidence+=("qeld: $(journalctl --no-pager -q -o cat -u qeld.service | grep "mount reports" | tail -1)")
  fi
  evidence+=("qeld's lines of mounts it watched since it started:")
  while IFS= read -r line; do evidence+=("  $line"); done < <(journalctl --no-pager -q -o cat \
    -u qeld.service | grep -E 'mounted since the start' | sort -u | head -6)
  result mounts "$status" "${evidence[@]}"
}

# --- 4. The daemons that call the server --------------------------------------------------------
stepDaemonsCallTheServer() {
  local evidence=() status=passed since randomize job=0A0B0C0D-0000-4000-8000-00000000D15C digest
  since=$(date '+%F %T')
  # A user whose password the server rotates.
  useradd -m cleo
  echo "cleo:Cleo-$(openssl rand -hex 8)" | chpasswd
  # The policy cycles after registration asked for the service account: zvlocalsecurityd fetched
  # ada's credential from the server and made it.
  if waitFor 60 grep -q '^_dravik:' /etc/passwd; then
    evidence+=("zvlocalsecurityd made the service account: $(grep '^_dravik:' /etc/passwd)")
    evidence+=("  its groups: $(id -nG _dravik)")
  else
    status=failed
    evidence+=("no _dravik; zvlocalsecurityd: $(journalctl --no-pager -q -o cat -u zvlocalsecurityd --since "$since" | tail -3 | tr '\n' ' ')")
  fi
  local before
  before=$(awk -F: '$1 == "cleo" {print $2}' /etc/shadow)
  randomize=$(task "@$test/clientitems/commands/RandomizeCleoPasswordTask.json" |
    sed 's/.*"InstanceId": *"\([^"]*\)".*/\1/')
  if waitFor 60 sh -c "grep -lq 'c3=\"6CE8CBD2' $agent/Transfer/*/*.evt.xml $devserverData/events/*.evt.xml 2>/dev/null"; then
    evidence+=("the randomization task $randomize changed cleo's password with the server's authority")
  else
    status=failed
    evidence+=("the randomization task $randomize spooled no password change event")
  fi
  [ "$(awk -F: '$1 == "cleo" {print $2}' /etc/shadow)" != "$before" ] || {
    status=failed
    evidence+=("cleo's password hash did not change")
  }
  # Resource discovery: the file inventory daemon scans a folder at the server's task, then
  # fetches a discovery job that names a file of it by digest and answers it.
  mkdir -p /srv/discovery/bin
  cp "$test/signed-universal" /srv/discovery/bin/hello
  printf '#!/bin/sh\necho hello\n' >/srv/discovery/bin/hello.sh
  task '{"CommandId": "31d79731-d20e-41e8-ad5f-55320a8bad58", "Input": [
    {"Name": "FileSpecificationIds", "Value": {"ValueType": "System.Guid[]", "Value": ["0E0A0110-7C1D-4E2B-9A55-000000000110"]}},
    {"Name": "ReportingSpecificationIds", "Value": {"ValueType": "System.Guid[]", "Value": ["0E0A0111-7C1D-4E2B-9A55-000000000111"]}}]}' >/dev/null
  if ! waitFor 60 sh -c "journalctl --no-pager -q -o cat -u zvfileinventoryd --since '$since' | grep -qi 'scan.*\\(finished\\|complete\\)'"; then
    evidence+=("the file scan did not say it finished (continuing)")
  fi
  digest=$(openssl dgst -sha256 -binary /srv/discovery/bin/hello | base64)
  curl -sSf --cacert "$ca" -o /dev/null -H 'Content-Type: application/json' \
    "$url/__devserver/discoverableResources" -d "[{
    \"ResourceDiscoveryId\": \"$job\", \"AgentResourceDiscoveryId\": \"0120439E-2FFB-422E-BBDB-F3E668534788\",
    \"Resources\": [{\"ResourceId\": \"7A000000-0000-4000-8000-000000000001\", \"DiscoveryXml\":
    \"<resource guid='5E5E5E5E-0000-4000-8000-000000000001'><resourceTypeKeys><resourceTypeKey Hash='$digest'/></resourceTypeKeys></resource>\"}]}]"
  task '{"CommandId": "77582ef2-bd52-4d32-8dc5-8ccd9130aa6e"}' >/dev/null
  if waitFor 60 sh -c "grep -lq 'resourceDiscovererGuid=\"{$job}\"' $agent/Transfer/*/*.evt.xml $devserverData/events/*.evt.xml 2>/dev/null"; then
    evidence+=("zvfileinventoryd answered the discovery job $job with a signed event")
  else
    status=failed
    evidence+=("no answer to the discovery job $job; zvfileinventoryd: $(journalctl --no-pager -q -o cat -u zvfileinventoryd --since "$since" | tail -4 | tr '\n' ' ')")
  fi
  result daemons-call-the-server "$status" "${evidence[@]}"
}

# --- 5. Administrators --------------------------------------------------------------------------
# Runs zvagentctl as a user on a terminal of its own, answering its name and password prompts.
asUserOnTerminal() {
  local user=$1 name=$2 password=$3
  shift 3
  expect -c "
    set timeout 30
    spawn -noecho runuser -u $user -- $*
    expect {
      -re {User name \[[^]]*\]: } { send \"$name\r\"; exp_continue }
      -re {Password: } { send \"$password\r\"; exp_continue }
      eof
    }
    catch wait result
    exit [lindex \$result 3]
  " 2>&1 | tr -d '\r'
}

stepAdministrators() {
  local evidence=() status=passed alice mallory output code
  alice="Alice-$(openssl rand -hex 6)"
  mallory="Mallory-$(openssl rand -hex 6)"
  useradd -m -G sudo alice
  echo "alice:$alice" | chpasswd
  useradd -m mallory
  echo "mallory:$mallory" | chpasswd
  output=$(asUserOnTerminal alice alice "$alice" zvagentctl sendevents)
  evidence+=("alice (in sudo) runs zvagentctl sendevents: $(echo "$output" | tail -1)")
  echo "$output" | grep -qx 'Sending events' || status=failed
  output=$(asUserOnTerminal mallory mallory "$mallory" zvagentctl sendevents)
  evidence+=("mallory (not in sudo) runs zvagentctl sendevents: $(echo "$output" | tail -1)")
  echo "$output" | grep -q 'Authorization failed' || status=failed
  # The policy diagnostic as a user who may not read the client items: it says so and fails,
  # rather than show no policy while qeld enforces them.
  output=$(runuser -u mallory -- /usr/sbin/qelpolicy show 2>&1)
  code=$?
  evidence+=("mallory runs qelpolicy show: status $code, \"$(echo "$output" | head -2 | paste -sd'|')\"")
  [ "$code" != 0 ] && grep -q 'The client item database /var/lib/velmora/.* could not be read: ' <<<"$output" &&
    ! grep -q 'Applicable policies' <<<"$output" || status=failed
  evidence+=("root runs qelpolicy show: $(qelpolicy show 2>&1 | grep 'Applicable policies')")
  # A managed right: a program of the rights folder asks for it through zvauthhost, whose
  # plug-in asks qeld, which gave that program the right when it decided its launch.
  mkdir -p "$rightsFolder"
  cp /bin/sh "$rightsFolder/requester"
  "$rightsFolder/requester" -c "exec setsid --wait zvauthorize $right" </dev/null >/dev/null 2>&1
  code=$?
  evidence+=("zvauthorize $right from $rightsFolder/requester: exit $code (0 granted)")
  [ "$code" = 0 ] || status=failed
  cp /bin/sh /opt/other-requester
  printf 'nobody\nwrong\nnobody\nwrong\nnobody\nwrong\n' |
    /opt/other-requester -c "exec setsid --wait zvauthorize $right" >/dev/null 2>&1
  code=$?
  evidence+=("zvauthorize $right from /opt/other-requester with a wrong password: exit $code (1 refused)")
  [ "$code" = 1 ] || status=failed
  result administrators "$status" "${evidence[@]}"
}

# --- 6. Daemon control --------------------------------------------------------------------------
stepDaemonControl() {
  local evidence=() status=passed output code corePid qeldPid
  output=$(zvagentctl stop 2>&1)
  code=$?
  evidence+=("zvagentctl stop: \"$(echo "$output" | paste -sd'|')\", status $code")
  [ "$code" = 0 ] && [ "$output" = "Stopping the agent..." ] || status=failed
  # A companion daemon that starts again must not pull the core daemon back.
  systemctl restart zveventprocessord.service zvlocalsecurityd.service zvfileinventoryd.service
  sleep 5
  evidence+=("zvcored after stop and a restart of its companions: $(systemctl is-active zvcored)")
  [ "$(systemctl is-active zvcored)" = inactive ] || status=failed
  output=$(zvagentctl isregistered 2>&1)
  evidence+=("zvagentctl isregistered while stopped: $output")
  output=$(zvagentctl start 2>&1)
  code=$?
  evidence+=("zvagentctl start: \"$(echo "$output" | paste -sd'|')\", status $code")
  [ "$code" = 0 ] && [ "$output" = "Starting the agent..." ] || status=failed
  waitFor 20 sh -c 'zvagentctl isregistered 2>/dev/null | grep -qx Registered' || status=failed
  evidence+=("zvcored after start: $(systemctl is-active zvcored); isregistered: $(zvagentctl isregistered 2>&1)")
  corePid=$(mainPid zvcored)
  qeldPid=$(mainPid qeld)
  output=$(zvagentctl restart 2>&1)
  code=$?
  evidence+=("zvagentctl restart: \"$(echo "$output" | paste -sd'|')\", status $code")
  [ "$code" = 0 ] && [ "$output" = "Restarting the agent..." ] || status=failed
  waitFor 20 sh -c "[ \"\$(systemctl show -P MainPID qeld)\" != $qeldPid ] && [ \"\$(systemctl is-active qeld)\" = active ]"
  evidence+=("zvcored: pid $corePid, then $(mainPid zvcored); qeld: pid $qeldPid, then $(mainPid qeld)")
  [ "$(mainPid zvcored)" != "$corePid" ] && [ "$(mainPid zvcored)" != 0 ] || status=failed
  [ "$(mainPid qeld)" != "$qeldPid" ] && [ "$(mainPid qeld)" != 0 ] || status=failed
  # An administrator's quick restarts: past the service manager's start limit it would stay down.
  local i restarted=()
  for i in 1 2 3 4 5 6; do
    systemctl restart zvcored.service 2>&1 || restarted+=("restart $i failed")
    restarted+=("$(mainPid zvcored)")
  done
  sleep 2
  evidence+=("zvcored restarted six times in a row (its pids ${restarted[*]}): $(systemctl is-active zvcored), result $(systemctl show -P Result zvcored)")
  [ "$(systemctl is-active zvcored)" = active ] || status=failed
  waitFor 20 sh -c 'zvagentctl isregistered 2>/dev/null | grep -qx Registered' || status=failed
  # A user may not control the agent: the service manager's refusal, once, with its status.
  output=$(runuser -u mallory -- zvagentctl stop 2>&1)
  code=$?
  evidence+=("mallory runs zvagentctl stop: \"$(echo "$output" | paste -sd'|')\", status $code")
  local refusal
  refusal=$(echo "$output" | sed -n '2s/^Error: \(.*\) (5: Error Domain=com.velmora.launchctl Code=5 "Input\/output error")$/\1/p')
  [ "$code" = 0 ] && [ "$(echo "$output" | wc -l)" = 2 ] && [ -n "$refusal" ] &&
    [ "$(grep -o -F -- "$refusal" <<<"$output" | wc -l)" = 1 ] || status=failed
  [ "$(systemctl is-active zvcored)" = active ] || status=failed
  result daemon-control "$status" "${evidence[@]}"
}

# --- 6b. Quick restarts -------------------------------------------------------------------------
# A user's launches while the units restart, as one process launching allowed programs in turn:
# how long each waited and whether it ran. Writes a line for each launch refused or slower than
# a second, then, once the file given appears, a last line with the count and the longest wait.
userLaunches() {
  runuser -u "$1" -- bash -c '
    count=0 longest=0
    while [ ! -e "$1" ]; do
      for command in /usr/bin/true "/usr/bin/sleep 0" "/usr/bin/env true" "/bin/sh -c :"; do
        started=${EPOCHREALTIME/./}
        if output=$($command 2>&1); then result=ran; else result="refused: ${output##*: }"; fi
        waited=$(((${EPOCHREALTIME/./} - started) / 1000))
        count=$((count + 1))
        [ "$waited" -gt "$longest" ] && longest=$waited
        if [ "$result" != ran ] || [ "$waited" -gt 1000 ]; then
          echo "$(date +%T) $command: $result after $waited ms"
        fi
      done
    done
    echo "launches $count longest $longest"' - "$2"
}

# An administrator's quick restarts of every unit, the watches and the timer among them, leave
# none failed (past the service manager's start limit a unit stays down until someone notices).
# Then a storm while a user launches programs: every unit restarted at once fifty times, then
# qeld alone fifty times, each stopped at another moment of its start (a child it starts must
# not keep its fanotify group past its end, or launches wait for an answer nobody gives). Each
# unit comes back, no program of any unit failed to start (a launch that began before qeld
# watched was once refused), no launch of the user's waited past the deadline of qeld's
# decisions (60 s) and none was refused.
stepQuickRestarts() {
  local evidence=() status=passed since unit failed restarters=()
  since=$(date '+%F %T')
  for unit in "${units[@]}"; do
    (for _ in 1 2 3 4 5 6; do
      systemctl restart "$unit" || echo "restart of $unit failed"
      sleep 0.3
    done) &
    restarters+=($!)
  done
  wait "${restarters[@]}"
  sleep 1
  failed=$(for unit in "${units[@]}" zvfileinventoryd-retry.service zveventuploaderd.service; do
    systemctl is-failed -q "$unit" && echo "$unit ($(systemctl show -P Result "$unit"))"
  done | paste -sd' ')
  evidence+=("every unit restarted six times, 0.3 s apart: failed: ${failed:-none}; $(unitStates | awk '{print $1 " " $3}' | paste -sd',')")
  [ -z "$failed" ] || status=failed
  [ -z "$failed" ] || evidence+=("UNEXPECTED failed units after quick restarts: $failed")
  waitFor 30 allUp || status=failed

  local i started refused=() user=lena stop=/run/system-test-storm-over launches launcher
  id "$user" >/dev/null 2>&1 || useradd -m "$user"
  rm -f "$stop"
  userLaunches "$user" "$stop" >"$out/storm-launches" 2>&1 &
  launcher=$!
  started=$(now)
  for i in $(seq 50); do
    systemctl restart "${units[@]}" || refused+=("restart $i failed")
  done
  evidence+=("storm: every unit restarted at once fifty times: $(milliseconds "$started") ms${refused:+, ${refused[*]}}")
  waitFor 60 allUp || refused+=("units not active after restarting every unit")
  started=$(now)
  for i in $(seq 50); do
    systemctl restart --no-block qeld.service || refused+=("restart $i of qeld failed")
    sleep "0.$((RANDOM % 4))$((RANDOM % 10))"
  done
  evidence+=("storm: qeld alone restarted fifty times, 0 to 0.4 s apart: $(milliseconds "$started") ms")
  [ ${#refused[@]} = 0 ] || status=failed
  if waitFor 120 allUp; then
    evidence+=("then every unit active")
  else
    status=failed
    evidence+=("UNEXPECTED units not active after the restarts: $(unitStates | awk '$3 != "active" {print $1 " " $3}' | paste -sd',')${refused:+; ${refused[*]}}")
  fi
  # A launch held by nobody's answer would keep the user's process waiting: it is given the
  # deadline and its margin before it counts.
  : >"$stop"
  if ! waitFor 90 grep -q '^launches ' "$out/storm-launches"; then
    echo "$(date +%T) a launch still waiting 90 s after the storm: past the deadline" >>"$out/storm-launches"
    pkill -KILL -u "$user"
  fi
  wait "$launcher" 2>/dev/null
  local timedOut
  timedOut=$(journalctl --no-pager -q -o cat --since "$since" | grep -c 'start operation timed out')
  evidence+=("storm: starts that timed out: $timedOut")
  [ "$timedOut" = 0 ] || status=failed
  local pastDeadline falseRefusals slow
  launches=$(sed -n 's/^launches \([0-9]*\) longest \([0-9]*\)$/\1 launches, the longest waited \2 ms/p' "$out/storm-launches")
  pastDeadline=$(awk '/ after [0-9]+ ms$/ {sub(/ ms$/, ""); if ($NF > 60000) n++} /past the deadline/ {n++} END {print n + 0}' "$out/storm-launches")
  falseRefusals=$(grep -c ': refused: ' "$out/storm-launches")
  slow=$(grep -v ': refused: ' "$out/storm-launches" | grep -c ' ms$')
  failed=$(for unit in "${units[@]}" zvfileinventoryd-retry.service zveventuploaderd.service; do
    systemctl is-failed -q "$unit" && echo "$unit ($(systemctl show -P Result "$unit"))"
  done; systemctl --failed --no-legend --plain | awk '{print $1}')
  failed=$(sort -u <<<"$failed" | grep . | paste -sd' ')
  evidence+=("storm: the user's launches: ${launches:-none counted}; slower than a second: $slow")
  evidence+=("storm table: launches past the deadline $pastDeadline, false refusals $falseRefusals, failed units $(wc -w <<<"$failed")${failed:+ ($failed)}")
  if [ "$pastDeadline" != 0 ] || [ "$falseRefusals" != 0 ] || [ -n "$failed" ] || [ -z "$launches" ]; then
    status=failed
    evidence+=("UNEXPECTED in the storm: $(grep -e ': refused: ' -e 'past the deadline' -e ' after [0-9]\{5,\} ms' "$out/storm-launches" | head -5 | paste -sd'|')${failed:+ failed units: $failed}")
  fi
  local exec
  exec=$(journalctl --no-pager -q -o cat --since "$since" | grep 'Failed at step EXEC' | sort -u | head -3)
  if [ -n "$exec" ]; then
    status=failed
    evidence+=("UNEXPECTED programs that failed to start: $(paste -sd'|' <<<"$exec")")
  else
    evidence+=("no \"Failed at step EXEC\" line in the journal")
  fi
  failed=$(systemctl --failed --no-legend --plain | awk '{print $1}' | paste -sd' ')
  evidence+=("failed units: ${failed:-none}")
  [ -z "$failed" ] || status=failed
  waitFor 20 sh -c 'zvagentctl isregistered 2>/dev/null | grep -qx Registered' || status=failed
  result quick-restarts "$status" "${evidence[@]}"
}

# --- 7. qeld killed -----------------------------------------------------------------------------
stepQeldKilled() {
  local evidence=() status=passed pid started
  waitFor 20 isDenied "$deniedFolder/copied-tool"
  pid=$(mainPid qeld)
  started=$(now)
  kill -KILL "$pid"
  if waitFor 30 sh -c "[ \"\$(systemctl show -P MainPID qeld)\" != $pid ] && [ \"\$(systemctl show -P MainPID qeld)\" != 0 ]" &&
    waitFor 30 isDenied "$deniedFolder/copied-tool"; then
    evidence+=("qeld (pid $pid) killed with SIGKILL: started again as pid $(mainPid qeld); launches decided again after $(milliseconds "$started") ms")
  else
    status=failed
    evidence+=("qeld (pid $pid) killed with SIGKILL: $(systemctl is-active qeld), launches not decided again within 60 s")
  fi
  result qeld-killed "$status" "${evidence[@]}"
}

# --- 8. Unusable settings -----------------------------------------------------------------------
stepUnusableSettings() {
  local evidence=() status=passed since restarts
  since=$(date '+%F %T')
  echo '{"source": "fanotfy"}' >/etc/velmora/event-source.json
  systemctl restart qeld.service
  waitFor 20 sh -c '[ "$(systemctl is-active qeld)" != active ] && [ "$(systemctl is-active qeld)" != activating ]'
  restarts=$(systemctl show -P NRestarts qeld)
  sleep 3
  evidence+=("qeld with a typo in event-source.json: $(systemctl is-active qeld), exit status $(systemctl show -P ExecMainStatus qeld), restarts $restarts then $(systemctl show -P NRestarts qeld) 3 s later")
  [ "$(systemctl is-active qeld)" != active ] || status=failed
  [ "$(systemctl show -P NRestarts qeld)" = "$restarts" ] || status=failed
  [ "$(systemctl show -P ExecMainStatus qeld)" = 78 ] || status=failed
  evidence+=("its journal: $(journalctl --no-pager -q -o cat -u qeld --since "$since" | grep -i 'event-source' | head -2 | paste -sd'|')")
  evidence+=("a denied program while qeld is down: $(launch "$deniedFolder/copied-tool")")
  rm /etc/velmora/event-source.json
  systemctl start qeld.service
  if waitFor 30 isDenied "$deniedFolder/copied-tool"; then
    evidence+=("the file removed and the unit started: $(systemctl is-active qeld), the program denied again")
  else
    status=failed
    evidence+=("the file removed and the unit started: $(systemctl is-active qeld), the program not denied")
  fi
  result unusable-settings "$status" "${evidence[@]}"
}

# --- The user's applications -------------------------------------------------------------------
# A user's Trelvan and Wrenfield, set-group-id as installed, started by that user without a
# display: Trelvan's utility service lets in the Wrenfield of its own user, which the kernel
# hides from it, and pushes it the just-in-time mode; neither refuses the other.
stepUserApplications() {
  local evidence=() status=passed uid runtime since lines program
  since=$(date '+%F %T')
  useradd -m wren
  uid=$(id -u wren)
  runtime=/run/user/$uid
  mkdir -p "$runtime"
  chown wren: "$runtime"
  chmod 0700 "$runtime"
  # Trelvan's pushes are debug lines.
  printf 'com.velmora.qel debug\n' >/etc/velmora/log-levels
  userJournal() { journalctl --no-pager -q -o cat "_UID=$uid" --since "$since"; }
  for program in Trelvan Wrenfield; do
    runuser -u wren -- env XDG_RUNTIME_DIR="$runtime" "/usr/lib/velmora/$program" \
      >"$out/$program.out" 2>&1 &
    [ "$program" = Trelvan ] &&
      waitFor 30 test -S "$runtime/velmora/com.velmora.qelgui.utility.service"
  done
  if waitFor 30 sh -c "journalctl --no-pager -q -o cat _UID=$uid --since '$since' | grep -q 'Sending JIT mode status'"; then
    evidence+=("wren's Trelvan linked with wren's Wrenfield: $(userJournal | grep -m1 'Sending JIT mode status')")
  else
    status=failed
    evidence+=("wren's Trelvan pushed no mode to wren's Wrenfield")
  fi
  lines=$(userJournal | grep -E 'Refused a connection|blocked from connecting' | sed 's/process [0-9][0-9]*/process N/g' | sort -u)
  if [ -n "$lines" ]; then
    status=failed
    evidence+=("UNEXPECTED refusals: $(echo "$lines" | head -3 | paste -sd'|')")
  fi
  for program in Trelvan Wrenfield; do
    evidence+=("$program's start: $(userJournal | grep -m1 "] $program .* started\|^$program .* started" || echo "(no start line)")")
  done
  pkill -TERM -u wren
  waitFor 20 sh -c '! pgrep -u wren >/dev/null'
  rm -f /etc/velmora/log-levels
  result user-applications "$status" "${evidence[@]}"
}

# --- A system library upgraded under the running agent -------------------------------------------
# The C library and the toolkit's core library replaced as dpkg replaces a file (a copy written
# beside it and renamed over it), while the console user's Trelvan runs linked with qeld: every
# running program of the agent then maps files the kernel marks deleted. Nothing restarted, then
# after a restart of qeld: a plain user's request of a right the policy grants is granted, and a
# launch the approval policy holds shows its window at once. Trelvan links with the restarted
# qeld within 30 s.
replaceAsDpkgDoes() {
  local file
  file=$(readlink -f "$1")
  cp -p "$file" "$file.dpkg-new" && mv -f "$file.dpkg-new" "$file" && echo "$file"
}
# Whether wren's Trelvan, started anew since the replacement if it needed to, maps no replaced
# file and its last link line, after the time given (seconds since the epoch), is a link.
trelvanLinkedSince() {
  local pid line
  pid=$(pgrep -u wren -x Trelvan) || return 1
  ! grep -q ' (deleted)$' "/proc/$pid/maps" 2>/dev/null || return 1
  line=$(journalctl --no-pager -q -o short-unix "_UID=$(id -u wren)" --since "@${1%.*}" |
    grep -E 'Trelvan .* started|was replaced|were replaced|does not start|could not start|linked back|link ended|No link for' |
    tail -1)
  [[ "$line" == *"linked back"* ]] && [[ "${line%% *}" > "$1" ]]
}
# One step after the replacement: the right, then a held launch; appends to the caller's
# evidence and returns 1 on a failure.
libraryUpgradeChecks() {
  local name=$1 since=$2 tool=$3 ok=0 started code lines
  started=$(now)
  runuser -u lena -- "$rightsFolder/requester" -c "exec setsid --wait zvauthorize $right" \
    </dev/null >/dev/null 2>&1
  code=$?
  evidence+=("$name: lena's zvauthorize $right: status $code after $(milliseconds "$started") ms (0 granted)")
  [ "$code" = 0 ] || ok=1
  started=$(now)
  # A program of its own per step: a held launch of a file whose window is still open raises it.
  cp /bin/true "$tool"
  runuser -u wren -- "$tool" >/dev/null 2>&1
  if waitFor 10 sh -c "journalctl --no-pager -q -o cat _UID=$(id -u wren) --since '$since' | grep -q 'Message window shown: '"; then
    evidence+=("$name: wren's held launch of $tool: Trelvan showed its window $(milliseconds "$started") ms after the launch")
  else
    ok=1
    evidence+=("UNEXPECTED ($name): wren's held launch of $tool showed no window within 10 s: $(journalctl --no-pager -q -o cat --since "$since" | grep -E 'notifier|Notifier|window' | tail -3 | paste -sd'|')")
  fi
  lines=$(journalctl --no-pager -q -o cat -p warning "_UID=$(id -u wren)" --since "$since"; journalctl --no-pager -q -o cat -p warning -u qeld --since "$since")
  evidence+=("$name: warning-or-worse lines of Trelvan and qeld: $(grep -c . <<<"$lines")")
  while IFS= read -r line; do [ -n "$line" ] && evidence+=("    $line"); done < <(sed 's/[0-9]\{3,\}/N/g' <<<"$lines" | sort | uniq -c | sort -rn | head -8)
  return $ok
}
stepLibraryUpgrade() {
  local evidence=() status=passed trelvan since started replaced qeldStarted
  id lena >/dev/null 2>&1 || useradd -m lena
  mkdir -p "$rightsFolder" "$approvalFolder"
  [ -x "$rightsFolder/requester" ] || cp /bin/sh "$rightsFolder/requester"
  since=$(date '+%F %T')
  if trelvan=$(startConsoleUserTrelvan) && waitFor 30 trelvanLinked "$since"; then
    evidence+=("wren's Trelvan (pid $trelvan) is linked with qeld")
  else
    status=failed
    evidence+=("UNEXPECTED: wren's Trelvan ${trelvan:+(pid $trelvan) }did not link with qeld: $(trelvanLinkLines "$since" | tail -3 | paste -sd'|')")
  fi
  started=$(date +%s.%N)
  since=$(date '+%F %T')
  replaced=$(replaceAsDpkgDoes /lib/x86_64-linux-gnu/libc.so.6; replaceAsDpkgDoes /lib/x86_64-linux-gnu/libQt6Core.so.6)
  evidence+=("replaced as dpkg does: $(paste -sd' ' <<<"$replaced"); qeld maps them deleted: $(grep -c ' (deleted)$' "/proc/$(mainPid qeld)/maps")")
  if waitFor 30 trelvanLinkedSince "$started"; then
    evidence+=("nothing restarted: wren's Trelvan (pid $(pgrep -u wren -x Trelvan)) runs the new files and is linked $(awk -v s="$started" -v n="$(date +%s.%N)" 'BEGIN {printf "%.1f", n - s}') s after the replacement")
  else
    status=failed
    evidence+=("UNEXPECTED: wren's Trelvan is not linked with new files 30 s after the replacement: $(trelvanLinkLines "$since" | tail -3 | paste -sd'|')")
  fi
  libraryUpgradeChecks "nothing restarted" "$since" "$approvalFolder/tool" || status=failed
  since=$(date '+%F %T')
  systemctl restart qeld
  waitFor 30 allUp
  qeldStarted=$(date +%s.%N)
  if waitFor 30 trelvanLinkedSince "$qeldStarted"; then
    evidence+=("qeld restarted: wren's Trelvan linked with it $(awk -v s="$qeldStarted" -v n="$(date +%s.%N)" 'BEGIN {printf "%.1f", n - s}') s after the restart")
  else
    status=failed
    evidence+=("UNEXPECTED: wren's Trelvan did not link with the restarted qeld within 30 s: $(trelvanLinkLines "$since" | tail -3 | paste -sd'|')")
  fi
  libraryUpgradeChecks "qeld restarted" "$since" "$approvalFolder/other-tool" || status=failed
  pkill -TERM -u wren
  waitFor 20 sh -c '! pgrep -u wren >/dev/null'
  result library-upgrade "$status" "${evidence[@]}"
}

# --- 9. Upgrade, remove, purge, install again ---------------------------------------------------
databases() { find "$agent" -name '*.db' | sort; }
# Each daemon runs a new process of files still there, since the pids given: its lines.
daemonsRestartedSince() {
  local i=0 daemon pid exe restarted=0
  for daemon in "${daemons[@]}"; do
    pid=$(mainPid "$daemon")
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null)
    echo "$daemon: pid $1 then $pid, running $exe"
    [ "$pid" != "$1" ] && [ "$pid" != 0 ] && [[ "$exe" != *deleted* ]] || restarted=1
    shift
  done
  return $restarted
}
# The programs that run as users: set-group-id to the agent's group.
userProgramModes() {
  local program
  for program in Trelvan Wrenfield zvagentctl; do
    echo "$program $(stat -c '%a %U:%G' "/usr/lib/velmora/$program" 2>&1)"
  done | paste -sd','
}
readonly setGroupIdModes="Trelvan 2755 root:velmora,Wrenfield 2755 root:velmora,zvagentctl 2755 root:velmora"
# A package's installed version, or "none".
installedVersion() {
  dpkg-query -W -f '${db:Status-Abbrev}${Version}\n' "$1" 2>/dev/null | sed -n 's/^ii *//p' | grep . || echo none
}
versions() { echo "velmora-agent $(installedVersion velmora-agent), velmora $(installedVersion velmora)"; }

# The Trelvan of a user logged in at the console: a login session on seat0, which the login
# manager makes the seat's active one (the guest has no virtual terminals), and qeld links with
# the console user's Trelvan alone. Its pid once it serves.
startConsoleUserTrelvan() {
  id wren >/dev/null 2>&1 || useradd -m wren
  XDG_SEAT=seat0 XDG_SESSION_TYPE=tty runuser -l wren -c 'exec /usr/lib/velmora/Trelvan' \
    >"$out/Trelvan-upgrade.out" 2>&1 &
  waitFor 30 test -S "/run/user/$(id -u wren)/velmora/com.velmora.qelgui.utility.service" ||
    return 1
  pgrep -u wren -x Trelvan
}
# The lines of wren's Trelvan that tell its start and its link with qeld, since a time.
trelvanLinkLines() {
  journalctl --no-pager -q -o cat "_UID=$(id -u wren)" --since "$1" |
    grep -E 'Trelvan .* started|was replaced|were replaced|does not start|could not start|linked back|link ended|No link for'
}
# Whether the last of those lines says that Trelvan is linked with qeld.
trelvanLinked() { [[ "$(trelvanLinkLines "$1" | tail -1)" == *"linked back"* ]]; }
# Whether wren's Trelvan (pid $1) runs no file of the install folder that an upgrade replaced
# (its memory map names none deleted), and its last link line is a link with the qeld that runs
# now, made after that qeld started.
trelvanRelinked() {
  local pid=$1 qeldPid qeldStarted line
  [ -r "/proc/$pid/maps" ] && ! grep -q '/usr/lib/velmora/.* (deleted)$' "/proc/$pid/maps" || return 1
  qeldPid=$(mainPid qeld)
  qeldStarted=$(journalctl --no-pager -q -o short-unix "_PID=$qeldPid" | head -1 | cut -d' ' -f1)
  [ -n "$qeldStarted" ] || return 1
  line=$(journalctl --no-pager -q -o short-unix "_UID=$(id -u wren)" --since "@${qeldStarted%.*}" |
    grep -E 'Trelvan .* started|was replaced|were replaced|does not start|could not start|linked back|link ended|No link for' |
    tail -1)
  [[ "$line" == *"linked back"* ]] && [[ "${line%% *}" > "$qeldStarted" ]]
}

# The restarts a package's scripts could not make, as the output of apt or dpkg tells them.
failedRestarts() { grep -E 'could not be restarted|Could not execute systemctl' <<<"$1"; }
# qeld's refusals since a time of a plain user's program loader as one started on its own. The
# users here start no loader themselves: each is the loader of a program no policy denies.
plainUsersLoadersRefused() {
  journalctl --no-pager -q -o cat --since "$1" |
    grep -E 'Denying program loader .* of user [1-9][0-9]{3,} started on its own'
}

# Right after each restart of qeld, once the new qeld decides launches, wren launches a program
# the approval policy holds, until the file $1 exists: a line "<qeld pid> <launch pid> <launch
# time, ns>" for each. The new qeld starts before wren's Trelvan links with it.
launchHeldAfterRestarts() {
  local stop=$1 last current
  last=$(mainPid qeld)
  while [ ! -e "$stop" ]; do
    current=$(mainPid qeld)
    if [ "$current" != "$last" ] && [ "$current" != 0 ]; then
      last=$current
      if waitFor 20 sh -c "journalctl --no-pager -q -o cat _PID=$current | grep -q 'ESM - Muting events'"; then
        setpriv --reuid wren --regid wren --init-groups "$approvalFolder/held-tool" >/dev/null 2>&1 &
        echo "$current $! $(now)"
      fi
    fi
    sleep 0.1
  done
}
# The journal's time of the first line of wren's with the text since a time (seconds since the
# epoch, with microseconds), or nothing.
wrenLineTime() {
  journalctl --no-pager -q -o short-unix "_UID=$(id -u wren)" --since "$1" | grep -F -m1 "$2" |
    cut -d' ' -f1
}
# Each held launch of launchHeldAfterRestarts (its lines in $1): wren's Trelvan was shown it
# (Trelvan answers a launch held for an approval at once: "Preemptive strike") within 10 s of
# linking with the qeld that held it, or of the launch where it had linked before. One line each,
# with how long the launch waited; fails otherwise. A launch whose qeld stopped before Trelvan
# linked was answered by that stop, and is told apart.
heldLaunchesShown() {
  local since=$1 ok=0 qeld pid launched started shown linked from waited late stopped
  while read -r qeld pid launched; do
    started=$(journalctl --no-pager -q -o short-unix "_PID=$qeld" | head -1 | cut -d' ' -f1)
    stopped="Denied held message for pid $pid on stopping"
    waitFor 40 sh -c "journalctl --no-pager -q -o cat _UID=$(id -u wren) --since '$since' | grep -qF \"Preemptive strike for pid '$pid'\" ||
      journalctl --no-pager -q -o cat _PID=$qeld | grep -qF '$stopped'"
    shown=$(wrenLineTime "$since" "Preemptive strike for pid '$pid'")
    linked=$(journalctl --no-pager -q -o short-unix "_UID=$(id -u wren)" --since "@${started%.*}" |
      awk -v after="$started" '$1 > after && /linked back/ {print $1; exit}')
    late=$(journalctl --no-pager -q -o cat "_PID=$qeld" | grep -F "launch held for pid $pid " |
      sed -n 's/.* \([0-9]*\) ms after the launch found none.*/, kept \1 ms for a notifier/p')
    if [ -n "$shown" ]; then
      waited=$(awk -v a="$launched" -v b="$shown" 'BEGIN {printf "%d", b * 1000 - a / 1000000}')
      from=$(awk -v a="$launched" -v l="${linked:-0}" 'BEGIN {t = a / 1e9; printf "%.6f", (l > t ? l : t)}')
      echo "held launch $pid after qeld $qeld started: shown to wren's Trelvan after $waited ms$late ($(awk -v s="$shown" -v f="$from" 'BEGIN {printf "%d", (s - f) * 1000}') ms after Trelvan linked or the launch, whichever came later)"
      if awk -v s="$shown" -v f="$from" 'BEGIN {exit !(s - f > 10)}'; then
        ok=1
        echo "UNEXPECTED: held launch $pid was shown later than 10 s after Trelvan linked"
      fi
    elif journalctl --no-pager -q -o cat "_PID=$qeld" | grep -qF "$stopped"; then
      echo "held launch $pid after qeld $qeld started: answered by that qeld's stop, before Trelvan was shown it"
    else
      ok=1
      echo "UNEXPECTED: held launch $pid after qeld $qeld started was never shown to wren's Trelvan (linked: ${linked:-never}); qeld: $(journalctl --no-pager -q -o cat "_PID=$qeld" | grep -F -e "pid $pid" -e 'No notifier connection' | head -3 | paste -sd'|')"
    fi
  done <"$2"
  return $ok
}

# One upgrade of both packages with dpkg, which unpacks them in the order given and then sets
# them up, while the console user's Trelvan (pid $1) runs and another user launches programs.
# It fails when Trelvan has not linked with the restarted qeld within 30 s of the upgrade's end,
# on any refusal of a launch no policy denies (a user's launch, a program loader, Trelvan refused
# as no agent program) and on any restart the package's scripts could not make. (Appends to the
# caller's evidence; its summary goes to the file named by $5.)
upgradeInOrder() {
  local pid=$1 order=$2 first=$3 second=$4 summary=$5 ok=0 since output code started ended
  local unpacked failed relinked loaders refusedTrelvan ownRefusals launches refused stop=/run/system-test-upgrade-over
  since=$(date '+%F %T')
  rm -f "$stop"
  userLaunches lena "$stop" >"$out/upgrade-launches-$order" 2>&1 &
  local launcher=$!
  launchHeldAfterRestarts "$stop" >"$out/upgrade-held-$order" 2>&1 &
  local heldLauncher=$!
  started=$(now)
  output=$(dpkg -i "$first" "$second" 2>&1)
  code=$?
  ended=$(now)
  printf '%s\n' "$output" >"$out/upgrade-dpkg-$order.log"
  unpacked=$(sed -n 's/^Unpacking \([^ ]*\) .*/\1/p' <<<"$output" | paste -sd' ')
  evidence+=("$order: dpkg -i $(basename "$first") $(basename "$second"): status $code, $(milliseconds "$started") ms; unpacked in turn: $unpacked; then $(versions)")
  say "${evidence[-1]}"
  [ "$code" = 0 ] && [ "$unpacked" = "$(dpkg-deb --field "$first" Package) $(dpkg-deb --field "$second" Package)" ] || ok=1
  # What the service manager said of each restart that failed, and how its unit ended.
  failed=$(failedRestarts "$output")
  if [ -n "$failed" ]; then
    ok=1
    evidence+=("UNEXPECTED failed restarts in the package's scripts ($order): $(paste -sd'|' <<<"$failed")")
    local unit
    for unit in $(sed -n 's/^velmora-agent: \([^ ]*\) could not be restarted.*/\1/p' <<<"$failed" | sort -u); do
      evidence+=("  $unit: result $(systemctl show -P Result "$unit"); $(journalctl --no-pager -q -o cat -u "$unit" --since "$since" | grep -v '^$' | tail -4 | paste -sd'|')")
    done
  fi
  if [ -n "$pid" ] && waitFor 30 trelvanRelinked "$pid"; then
    relinked="$(milliseconds "$ended") ms"
    evidence+=("$order: wren's Trelvan (pid $pid) runs the new files and is linked with the restarted qeld $relinked after the upgrade's end")
  else
    ok=1
    relinked="none within 30 s"
    evidence+=("UNEXPECTED ($order): wren's Trelvan ${pid:+(pid $pid) }did not link with the restarted qeld within 30 s of the upgrade's end: $(readlink "/proc/$pid/exe" 2>&1); replaced files it runs: $(grep -o '/usr/lib/velmora/.* (deleted)$' "/proc/$pid/maps" 2>/dev/null | sort -u | paste -sd' ')")
  fi
  while IFS= read -r line; do evidence+=("    $line"); done < <(trelvanLinkLines "$since" | sed 's/process [0-9]*/process N/')
  : >"$stop"
  wait "$heldLauncher" 2>/dev/null
  local shownLines
  shownLines=$(heldLaunchesShown "$since" "$out/upgrade-held-$order") || ok=1
  while IFS= read -r line; do evidence+=("$order: $line"); done < <(grep . <<<"$shownLines")
  [ -s "$out/upgrade-held-$order" ] || {
    ok=1
    evidence+=("UNEXPECTED ($order): no held launch after a restart of qeld: $(cat "$out/upgrade-held-$order")")
  }
  if ! waitFor 90 grep -q '^launches ' "$out/upgrade-launches-$order"; then
    echo "$(date +%T) a launch still waiting 90 s after the upgrade: past the deadline" >>"$out/upgrade-launches-$order"
    pkill -KILL -u lena
  fi
  wait "$launcher" 2>/dev/null
  launches=$(sed -n 's/^launches \([0-9]*\) longest \([0-9]*\)$/\1 launches, the longest waited \2 ms/p' "$out/upgrade-launches-$order")
  refused=$(grep -c -e ': refused: ' -e 'past the deadline' "$out/upgrade-launches-$order")
  loaders=$(journalctl --no-pager -q -o cat --since "$since" | grep -c 'Denying program loader')
  refusedTrelvan=$(journalctl --no-pager -q -o cat --since "$since" | grep -cE 'Process Trelvan \([0-9]+\) is no agent program')
  # Refusals of a qeld that runs replaced files of its own, until the package restarts it.
  ownRefusals=$(journalctl --no-pager -q -o cat --since "$since" | grep -cE 'Process Trelvan \([0-9]+\) is refused because this process \([0-9]+\) is no agent program itself')
  evidence+=("$order: the user's launches meanwhile: ${launches:-none counted}; refused $refused; program loaders refused $loaders; Trelvan refused as no agent program $refusedTrelvan (by a qeld running replaced files of its own: $ownRefusals)")
  if [ "$refused" != 0 ] || [ "$loaders" != 0 ] || [ "$refusedTrelvan" != 0 ] || [ -z "$launches" ]; then
    ok=1
    evidence+=("UNEXPECTED refusals ($order): $({ grep -e ': refused: ' -e 'past the deadline' "$out/upgrade-launches-$order"
      journalctl --no-pager -q -o cat --since "$since" | grep -E 'Denying program loader|Process Trelvan \([0-9]+\) is no agent program'; } | head -4 | paste -sd'|')")
  fi
  echo "$order: relinked $relinked; refusals: launches $refused, loaders $loaders, Trelvan $refusedTrelvan; failed restarts $(grep -c 'could not be restarted' <<<"$output"); held launches shown: $(grep -c "shown to wren's Trelvan after" <<<"$shownLines") of $(grep -c . "$out/upgrade-held-$order")" >>"$summary"
  say "$(tail -1 "$summary")"
  return $ok
}

stepUpgrade() {
  local evidence=() status=passed agentId items before pids=() daemon output trelvan since summary
  local stepSince refusedLoaders
  stepSince=$(date '+%F %T')
  agentId=$(zvagentctl agentid 2>&1)
  items=$(zvagentctl listclientitems 2>&1 | sort)
  before=$(databases)
  for daemon in "${daemons[@]}"; do pids+=("$(mainPid "$daemon")"); done
  id lena >/dev/null 2>&1 || useradd -m lena
  mkdir -p "$approvalFolder"
  cp /bin/true "$approvalFolder/held-tool"
  # A user logged in at the console through the upgrades, whose Trelvan runs and is linked with
  # qeld.
  since=$(date '+%F %T')
  if trelvan=$(startConsoleUserTrelvan) && waitFor 30 trelvanLinked "$since"; then
    evidence+=("before the upgrades, wren's Trelvan (pid $trelvan) is linked with qeld")
  else
    status=failed
    evidence+=("UNEXPECTED: before the upgrades, wren's Trelvan ${trelvan:+(pid $trelvan) }did not link with qeld: $(trelvanLinkLines "$since" | tail -3 | paste -sd'|')")
  fi
  # Two releases up, one at a time, each package unpacked first once: the desktop package before
  # the agent package, then the agent package first.
  summary=$out/upgrade-summary
  : >"$summary"
  upgradeInOrder "$trelvan" desktop-first "$(ls "$test"/upgrade/velmora_*.deb)" \
    "$(ls "$test"/upgrade/velmora-agent_*.deb)" "$summary" || status=failed
  upgradeInOrder "$trelvan" agent-first "$(ls "$test"/upgrade-again/velmora-agent_*.deb)" \
    "$(ls "$test"/upgrade-again/velmora_*.deb)" "$summary" || status=failed
  pkill -TERM -u wren
  waitFor 20 sh -c '! pgrep -u wren >/dev/null'
  waitFor 30 allUp
  waitFor 30 sh -c 'zvagentctl isregistered 2>/dev/null | grep -qx Registered' || status=failed
  [ "$(zvagentctl agentid 2>&1)" = "$agentId" ] || status=failed
  evidence+=("after the upgrades: $(zvagentctl isregistered 2>&1), agent id $(zvagentctl agentid 2>&1) (was $agentId)")
  [ "$(zvagentctl listclientitems 2>&1 | sort)" = "$items" ] || status=failed
  evidence+=("client items: $(zvagentctl listclientitems 2>&1 | wc -l) lines, as before: $([ "$(zvagentctl listclientitems 2>&1 | sort)" = "$items" ] && echo yes || echo NO)")
  [ "$(databases)" = "$before" ] || status=failed
  evidence+=("databases kept: $(databases | xargs -n1 basename | paste -sd' ')")
  output=$(daemonsRestartedSince "${pids[@]}") || status=failed
  while IFS= read -r line; do evidence+=("$line"); done <<<"$output"
  # The README's remove and purge steps.
  local upgrades=("$test"/upgrade/*.deb)
  runStep remove >/dev/null || status=failed
  evidence+=("the README's remove step: the agent's data $([ -f "$agent/agentconfiguration.json" ] && echo kept || echo LOST); units $(systemctl is-active zvcored qeld | paste -sd' ')")
  [ -f "$agent/agentconfiguration.json" ] || status=failed
  runStep purge >/dev/null || status=failed
  evidence+=("the README's purge step: /var/lib/velmora $([ -e /var/lib/velmora ] && echo STILL THERE || echo removed), /etc/velmora $([ -e /etc/velmora ] && echo STILL THERE || echo removed); $(versions)")
  [ ! -e /var/lib/velmora ] && [ ! -e /etc/velmora ] || status=failed
  if output=$(apt-get install -q "${upgrades[@]}" 2>&1) && waitFor 30 allUp; then
    evidence+=("installed again after the purge: every unit active, $(zvagentctl isregistered 2>&1)")
  else
    status=failed
    evidence+=("installed again after the purge: $(unitStates | paste -sd';')")
  fi
  if failedRestarts "$output" >/dev/null; then
    status=failed
    evidence+=("UNEXPECTED failed restarts when installed again: $(failedRestarts "$output" | paste -sd'|')")
  fi
  upgradeFromTheSinglePackage || status=failed
  # Through the whole step, between and after the upgrades too.
  refusedLoaders=$(plainUsersLoadersRefused "$stepSince")
  evidence+=("plain users' program loaders refused as started on their own in the step: $(grep -c . <<<"$refusedLoaders")")
  if [ -n "$refusedLoaders" ]; then
    status=failed
    evidence+=("UNEXPECTED loader refusals: $(head -4 <<<"$refusedLoaders" | paste -sd'|')")
  fi
  result upgrade "$status" "${evidence[@]}"
}

# A machine with the single package of earlier releases, which held the agent and the desktop
# applications under the desktop package's name, upgrades from a repository with this release:
# "apt-get upgrade", which installs no new package, keeps it back with nothing lost, and
# "apt-get full-upgrade" brings the agent package with the desktop package's new version, which
# needs it. Trelvan, Wrenfield, their autostart entry and their modes stay; every daemon runs the
# new files. (Appends to the caller's evidence.)
upgradeFromTheSinglePackage() {
  local ok=0 single pids=() daemon output release
  apt-get purge -q velmora velmora-agent >/dev/null
  single=("$test"/single/*.deb)
  apt-get install -q "${single[@]}" >/dev/null && waitFor 30 allUp || ok=1
  evidence+=("the single package of earlier releases installed: $(versions); $(userProgramModes)")
  [ "$(userProgramModes)" = "$setGroupIdModes" ] || ok=1
  for daemon in "${daemons[@]}"; do pids+=("$(mainPid "$daemon")"); done
  echo "deb [trusted=yes] file:$test/repository ./" >/etc/apt/sources.list.d/velmora.list
  apt-get update -q -o Dir::Etc::sourcelist=/etc/apt/sources.list.d/velmora.list \
    -o Dir::Etc::sourceparts=- -o APT::Get::List-Cleanup=0 >/dev/null || ok=1
  output=$(apt-get upgrade -q 2>&1)
  evidence+=("apt-get upgrade: $(grep -A1 'kept back' <<<"$output" | tr -s ' ' | paste -sd' '); then $(versions); $(userProgramModes)")
  [ "$(installedVersion velmora)" = "$(dpkg-deb --field "${single[0]}" Version)" ] &&
    [ "$(userProgramModes)" = "$setGroupIdModes" ] || ok=1
  output=$(apt-get full-upgrade -q 2>&1) || ok=1
  evidence+=("apt-get full-upgrade: $(grep -A1 -e 'NEW packages' -e 'will be upgraded' <<<"$output" | grep -v -e '^--' | tr -s ' ' | paste -sd' ')")
  if failedRestarts "$output" >/dev/null; then
    ok=1
    evidence+=("UNEXPECTED failed restarts in the full upgrade: $(failedRestarts "$output" | paste -sd'|')")
  fi
  release=$(dpkg-deb --field "$(ls "$test"/packages/velmora-agent_*.deb)" Version)
  evidence+=("then: $(versions); $(userProgramModes)")
  [ "$(versions)" = "velmora-agent $release, velmora $release" ] || ok=1
  [ "$(userProgramModes)" = "$setGroupIdModes" ] || ok=1
  evidence+=("owners: $(dpkg-query -S /usr/lib/velmora/zvcored /etc/pam.d/velmora-agent /usr/lib/velmora/Trelvan /etc/xdg/autostart/com.velmora.Trelvan.desktop 2>&1 | paste -sd',')")
  [ "$(dpkg-query -S /usr/lib/velmora/zvcored /etc/pam.d/velmora-agent | cut -d: -f1 | sort -u)" = velmora-agent ] &&
    [ "$(dpkg-query -S /usr/lib/velmora/Trelvan /usr/lib/velmora/Wrenfield /etc/xdg/autostart/com.velmora.Trelvan.desktop | cut -d: -f1 | sort -u)" = velmora ] ||
    ok=1
  [ -f /etc/xdg/autostart/com.velmora.Trelvan.desktop ] || ok=1
  waitFor 30 allUp || ok=1
  output=$(daemonsRestartedSince "${pids[@]}") || ok=1
  while IFS= read -r line; do evidence+=("  $line"); done <<<"$output"
  rm -f /etc/apt/sources.list.d/velmora.list
  return $ok
}

# --- The agent package alone ---------------------------------------------------------------------
# A machine without a desktop, a server for instance, takes the agent package alone, as the
# README's install-agent step does: with the guest back as it was before the agent (both packages
# purged, and what they brought with them), it installs and runs every unit with no desktop
# toolkit library installed, and none of its programs needs one.
stepAgentAlone() {
  local evidence=() status=passed output started brought qt
  apt-get purge -q velmora velmora-agent >/dev/null
  brought=$(dpkg-query -W -f '${Package}\n' | sort | comm -13 "$out/packages-before-the-agent" -)
  [ -z "$brought" ] || apt-get purge -q $brought >/dev/null
  evidence+=("purged both and what they brought: $(wc -w <<<"$brought") packages; desktop toolkit libraries left: $(installedQt)")
  started=$(now)
  if ! output=$(runStep install-agent); then
    result agent-alone failed "${evidence[@]}" "the README's install-agent step failed:" "$output"
    return 1
  fi
  evidence+=("the README's install-agent step, $(readmeStep install-agent): $(milliseconds "$started") ms; $(grep -m1 '^Need to get' <<<"$output"); $(grep -A1 'NEW packages' <<<"$output" | tr -s ' ' | paste -sd' ')")
  qt=$(installedQt)
  evidence+=("desktop toolkit libraries installed with it: ${qt:-none}; $(versions)")
  [ -z "$qt" ] && [ "$(installedVersion velmora)" = none ] || status=failed
  [ ! -e /usr/lib/velmora/Trelvan ] && [ ! -e /etc/xdg/autostart/com.velmora.Trelvan.desktop ] ||
    status=failed
  waitFor 30 allUp || status=failed
  evidence+=("every unit: $(unitStates | awk '{print $1 " " $3}' | paste -sd',')")
  # No program or library of the package names a desktop toolkit library among those it needs.
  # Read from the files themselves: ldd runs the program loader on its own, which qeld refuses.
  local linked elves
  elves=$(dpkg -L velmora-agent | while read -r file; do
    [ -f "$file" ] && [ ! -L "$file" ] && head -c4 "$file" | grep -q ELF && echo "$file"
  done)
  linked=$(while read -r file; do
    [ -n "$file" ] && grep -qaE 'libQt[0-9][A-Za-z]*\.so' "$file" && echo "$file"
  done <<<"$elves" | paste -sd' ')
  evidence+=("of $(grep -c . <<<"$elves") programs and libraries of velmora-agent, those that link Qt: ${linked:-none}")
  [ -n "$elves" ] && [ -z "$linked" ] || status=failed
  result agent-alone "$status" "${evidence[@]}"
}

# --- 10. No failed unit ------------------------------------------------------------------------
# After everything above (the uploader's passes, restarts, an upgrade, a purge and a new install),
# the service manager holds no unit failed, of the agent's or any other.
stepNoFailedUnit() {
  local evidence=() status=passed failed
  sleep 3
  failed=$(systemctl --failed --no-legend --plain | awk '{print $1}' | paste -sd' ')
  if [ -n "$failed" ]; then
    status=failed
    evidence+=("UNEXPECTED failed units: $failed")
    local unit
    for unit in $failed; do
      evidence+=("  $unit: $(systemctl show -P Result "$unit"); $(journalctl --no-pager -q -o cat -u "$unit" | tail -2 | paste -sd'|')")
    done
  else
    evidence+=("no failed unit; the agent's: $(unitStates | awk '{print $1 " " $3}' | paste -sd',')")
  fi
  result no-failed-unit "$status" "${evidence[@]}"
}

# --- 11. Security ratings -----------------------------------------------------------------------
stepSecurity() {
  local evidence=() status=passed unit exposure stated
  for unit in /lib/systemd/system/zv*.service /lib/systemd/system/qeld.service; do
    unit=$(basename "$unit")
    exposure=$(systemd-analyze security --offline=yes --no-pager "/lib/systemd/system/$unit" 2>/dev/null |
      sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')
    stated=$(awk -F'|' -v unit="\`$unit\`" '$2 ~ unit {gsub(/ /, "", $3); print $3}' "$test/README.md")
    evidence+=("$unit: exposure ${exposure:-?}, the README states ${stated:-nothing}")
    [ -n "$exposure" ] && [ "$exposure" = "$stated" ] || status=failed
  done
  result security "$status" "${evidence[@]}"
}

say "The guest's mounts:"
cat /proc/self/mountinfo
if ! isolateFromHost; then
  result installed failed "a host file system is still mounted in the guest:" \
    "$(awk '{print $3, $5, $(NF-2)}' /proc/self/mountinfo)"
  exit 1
fi
say "After unmounting what came from the host:"
awk '{print $3, $5, $(NF-2)}' /proc/self/mountinfo
startDevServer || {
  result installed failed "the development server did not start: $(cat "$out/devserver.err")"
  exit 1
}
# Runs the step of a check, noting which one runs: a scenario that a time limit ends is then
# reported with the step it cut.
runCheck() {
  echo "$1 $(date +%s)" >"$out/running"
  "${@:2}"
}
runCheck installed stepInstalled && runCheck registered stepRegistered && {
  runCheck enforced stepEnforced
  runCheck mounts stepMounts
  runCheck daemons-call-the-server stepDaemonsCallTheServer
  runCheck administrators stepAdministrators
  runCheck daemon-control stepDaemonControl
  runCheck quick-restarts stepQuickRestarts
  runCheck qeld-killed stepQeldKilled
  runCheck unusable-settings stepUnusableSettings
  runCheck user-applications stepUserApplications
  runCheck library-upgrade stepLibraryUpgrade
  runCheck upgrade stepUpgrade
  runCheck agent-alone stepAgentAlone
  runCheck no-failed-unit stepNoFailedUnit
}
runCheck security stepSecurity
rm -f "$out/running"
journalctl --no-pager -o short-precise >"$out/journal.log"
say "done"
