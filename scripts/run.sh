#!/usr/bin/env bash
# Builds the agent and runs it on its embedded default inside a temporary system root, so the
# machine's real agent paths are never touched.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --parallel "$(nproc)" --target zvdemo >/dev/null

root=$(mktemp -d /tmp/zvroot.XXXXXX)
trap 'rm -rf "$root"' EXIT
export ZV_ROOT="$root"

build/testing/demo/zvdemo

# The core daemon: started in the temporary root with the installer's openssl configuration in
# its certificates folder, shown serving both of its services, then stopped. The demo driver is
# one of the programs the services let in.
cmake --build build --parallel "$(nproc)" --target zvcored >/dev/null
certificates="$root/Library/Application Support/Velmora/Agent/Certificates"
mkdir -p "$certificates" "$root/etc/velmora"
cp packaging/openssl_self.conf "$certificates/"
echo "$PWD/build/testing/demo/zvdemo" >>"$root/etc/velmora/trusted-programs"
# Registration reports the installed agents, read from their property lists.
build/testing/demo/zvdemo install-agents
build/testing/demo/zvdemo core-daemon build/zvcored/zvcored

# One signed inventory event spooled in the temporary root with the certificate set zvcored
# made, as every daemon's event transport spools them; checked with xmlsec1.
build/testing/demo/zvdemo spool-event

# Event upload: the development management server receives the spooled, signed events.
cmake --build build --parallel "$(nproc)" --target zvdevserver zveventuploaderd >/dev/null
agent="$root/Library/Application Support/Velmora/Agent"
mkdir -p "$agent/Certificates" "$agent/Transfer/Ready" "$root/var/lib/devserver" "$root/etc/ssl/certs"
agent_id=$(cat /proc/sys/kernel/random/uuid | tr a-f A-F)
if [ ! -s "$agent/Certificates/SelfSigned.pem" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 365 -subj "/CN=$agent_id" \
    -keyout "$agent/Certificates/SelfSigned.pem" -out "$agent/Certificates/SelfSigned.cer" 2>/dev/null
fi
# The server checks signatures with the plain form of the agent certificate.
openssl x509 -in "$agent/Certificates/SelfSigned.cer" -out "$root/agent-certificate.pem"
build/testing/devserver/zvdevserver --data "$root/var/lib/devserver" \
  --agent-certificate "$root/agent-certificate.pem" >"$root/devserver.url" &
devserver=$!
trap 'kill "$devserver" 2>/dev/null; rm -rf "$root"' EXIT
for _ in $(seq 100); do [ -s "$root/devserver.url" ] && break; sleep 0.1; done
cp "$root/var/lib/devserver/pki/dev-ca.pem" "$root/etc/ssl/certs/ca-certificates.crt"
printf '{"baseUrl":"%s","agentId":"%s"}\n' "$(cat "$root/devserver.url")" "$agent_id" \
  >"$agent/agentconfiguration.json"
signature='<Signature xmlns="http://www.w3.org/2000/09/xmldsig#"><SignedInfo><CanonicalizationMethod Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/><SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/><Reference URI=""><Transforms><Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/></Transforms><DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/><DigestValue/></Reference></SignedInfo><SignatureValue/></Signature>'
for n in 1 2 3; do
  id=$(cat /proc/sys/kernel/random/uuid | tr a-f A-F)
  printf '<XmlEvent><EventId>%s</EventId><Data>demo event %s</Data>%s</XmlEvent>' "$id" "$n" \
    "$signature" >"$root/event.xml"
  xmlsec1 --sign --privkey-pem "$agent/Certificates/SelfSigned.pem" \
    --output "$agent/Transfer/Ready/$id.evt.xml.part" "$root/event.xml"
  mv "$agent/Transfer/Ready/$id.evt.xml.part" "$agent/Transfer/Ready/$id.evt.xml"
done
: >"$agent/Transfer/Ready/.sendevents"
echo "Spooled: $(ls "$agent/Transfer/Ready" | tr '\n' ' ')"
build/eventuploader/zveventuploaderd && echo "zveventuploaderd exited with 0"
echo "The development server received:"
cat "$root/var/lib/devserver/events.log"
echo "Completed: $(ls "$agent/Transfer/Completed" | tr '\n' ' ')"
