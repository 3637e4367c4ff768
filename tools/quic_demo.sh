#!/usr/bin/env bash
# The QUIC demonstration (tools/demo.sh runs it after the HTTPS one): a CA
# and a server certificate for localhost made with GnuTLS's certtool, then
# on loopback UDP, each over a port the kernel chose,
#   1. our QUIC client and our QUIC server in one program,
#   2. our client against ngtcp2's gtlsserver,
#   3. ngtcp2's gtlsclient against our server,
# each TLS 1.3 over QUIC with the server's certificate verified and ALPN
# "h3", then one GET in a minimal HTTP/3 and its answer.  Every peer program
# it starts is stopped at the end, and every wait is bounded.
set -euo pipefail
demo=${1:?usage: quic_demo.sh path/to/kovrel-quic-demo}
server_prog=$(command -v gtlsserver || echo /usr/sbin/gtlsserver)
for p in certtool gtlsclient "$server_prog" python3; do
  command -v "$p" >/dev/null || { echo "quic_demo.sh: $p is missing (tools/install-deps.sh installs it)" >&2; exit 1; }
done
dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
printf 'cn = "Kovrel QUIC demonstration CA"\nca\ncert_signing_key\nexpiration_days = 2\n' >"$dir/ca.tmpl"
printf 'cn = "localhost"\ndns_name = "localhost"\nip_address = "127.0.0.1"\ntls_www_server\nsigning_key\nencryption_key\nexpiration_days = 2\n' >"$dir/leaf.tmpl"
certtool --generate-privkey --key-type=ecdsa --curve=secp256r1 --outfile "$dir/ca_key.pem" 2>/dev/null
certtool --generate-self-signed --load-privkey "$dir/ca_key.pem" --template "$dir/ca.tmpl" \
  --outfile "$dir/ca.pem" >/dev/null 2>&1
certtool --generate-privkey --key-type=ecdsa --curve=secp256r1 --outfile "$dir/key.pem" 2>/dev/null
certtool --generate-certificate --load-privkey "$dir/key.pem" --load-ca-certificate "$dir/ca.pem" \
  --load-ca-privkey "$dir/ca_key.pem" --template "$dir/leaf.tmpl" --outfile "$dir/cert.pem" >/dev/null 2>&1
mkdir "$dir/doc" "$dir/out"
printf 'Hello from ngtcp2 over QUIC\n' >"$dir/doc/index.html"

echo
echo "QUIC: our client and server in one program:"
timeout 40 "$demo" pair "$dir/ca.pem" "$dir/cert.pem" "$dir/key.pem"

echo
echo "QUIC: our client against gtlsserver:"
port=""
for _ in 1 2 3 4 5; do
  cand=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  timeout 60 "$server_prog" -q -d "$dir/doc" 127.0.0.1 "$cand" "$dir/key.pem" "$dir/cert.pem" >"$dir/serv.log" 2>&1 &
  pids+=($!)
  sleep 0.3
  if kill -0 "${pids[-1]}" 2>/dev/null; then port=$cand; break; fi
done
[ -n "$port" ] || { echo "quic_demo.sh: gtlsserver did not start" >&2; cat "$dir/serv.log" >&2; exit 1; }
timeout 40 "$demo" client "$port" "$dir/ca.pem" /index.html

echo
echo "QUIC: gtlsclient against our server:"
timeout 40 "$demo" server "$dir/cert.pem" "$dir/key.pem" >"$dir/ours.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q 'listening on' "$dir/ours.log" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^listening on //p' "$dir/ours.log")
[ -n "$port" ] || { echo "quic_demo.sh: our server did not start" >&2; cat "$dir/ours.log" >&2; exit 1; }
timeout 30 gtlsclient --exit-on-all-streams-close --no-quic-dump --download="$dir/out" 127.0.0.1 "$port" \
  "https://localhost:$port/" >"$dir/cli.log" 2>&1 || true
sed -n 's/^Negotiated ALPN is /  gtlsclient: protocol /p; s/^QUIC handshake has completed/  gtlsclient: handshake completed/p' "$dir/cli.log"
wait "${pids[-1]}" && status=0 || status=$?
sed 's/^listening on .*/  our server listened on a kernel-chosen port/' "$dir/ours.log"
# gtlsclient's exit status says nothing: what it downloaded does.
[ -s "$dir/out/index.html" ] || { echo "quic_demo.sh: gtlsclient got no answer" >&2; tail -40 "$dir/cli.log" >&2; exit 1; }
printf '  gtlsclient read: %s\n' "$(cat "$dir/out/index.html")"
exit "$status"
