#!/usr/bin/env bash
# The HTTPS demonstration (tools/demo.sh runs it after the library's
# demonstration): a CA and a server certificate for "server.test" made with
# GnuTLS's certtool, then on loopback, each over a port the kernel chose,
#   1. our client and our server in one program,
#   2. our client against gnutls-serv (HTTP mode),
#   3. gnutls-cli against our server,
# each a TLS 1.3 handshake with peer verification, the expected host name,
# SNI and ALPN "http/1.1", then one GET and its answer.  Every peer program
# it starts is stopped at the end, and every wait is bounded.
set -euo pipefail
demo=${1:?usage: https_demo.sh path/to/kovrel-https-demo}
for p in certtool gnutls-serv gnutls-cli python3; do
  command -v "$p" >/dev/null || { echo "https_demo.sh: $p is missing (tools/install-deps.sh installs it)" >&2; exit 1; }
done
dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
host=server.test
printf 'cn = "Kovrel demonstration CA"\nca\ncert_signing_key\nexpiration_days = 2\n' >"$dir/ca.tmpl"
printf 'cn = "%s"\ndns_name = "%s"\ntls_www_server\nsigning_key\nexpiration_days = 2\n' "$host" "$host" >"$dir/leaf.tmpl"
certtool --generate-privkey --key-type=ecdsa --curve=secp256r1 --outfile "$dir/ca_key.pem" 2>/dev/null
certtool --generate-self-signed --load-privkey "$dir/ca_key.pem" --template "$dir/ca.tmpl" \
  --outfile "$dir/ca.pem" >/dev/null 2>&1
certtool --generate-privkey --key-type=ecdsa --curve=secp256r1 --outfile "$dir/key.pem" 2>/dev/null
certtool --generate-certificate --load-privkey "$dir/key.pem" --load-ca-certificate "$dir/ca.pem" \
  --load-ca-privkey "$dir/ca_key.pem" --template "$dir/leaf.tmpl" --outfile "$dir/cert.pem" >/dev/null 2>&1

echo
echo "HTTPS: our TLS 1.3 client and server in one program:"
"$demo" pair "$dir/ca.pem" "$dir/cert.pem" "$dir/key.pem" "$host"

echo
echo "HTTPS: our client against gnutls-serv:"
# gnutls-serv prints its "listening on IPv4 ... port P..." before it binds
# and "done" after; a port taken after it was chosen gives "bind() failed"
# (and the program goes on with IPv6 alone): another port is tried then.
bound=""
for _ in $(seq 5); do
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  gnutls-serv --http --port "$port" --x509certfile "$dir/cert.pem" --x509keyfile "$dir/key.pem" \
    --priority NORMAL:-VERS-ALL:+VERS-TLS1.3 --alpn http/1.1 --alpn-fatal --sni-hostname "$host" \
    --sni-hostname-fatal --disable-client-cert >"$dir/serv.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do
    grep -q 'IPv4.*port [0-9]*\.\.\.done' "$dir/serv.log" 2>/dev/null && { bound=yes; break; }
    grep -q 'bind() failed' "$dir/serv.log" 2>/dev/null && break
    sleep 0.1
  done
  [ -n "$bound" ] && break
  kill "${pids[-1]}" 2>/dev/null || true
done
[ -n "$bound" ] || { echo "https_demo.sh: gnutls-serv did not listen on IPv4" >&2; cat "$dir/serv.log" >&2; exit 1; }
timeout 20 "$demo" client "$port" "$dir/ca.pem" "$host"

echo
echo "HTTPS: gnutls-cli against our server:"
timeout 20 "$demo" server "$dir/cert.pem" "$dir/key.pem" >"$dir/ours.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q 'listening on' "$dir/ours.log" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^listening on //p' "$dir/ours.log")
printf 'GET / HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n' "$host" |
  timeout 20 gnutls-cli --port "$port" --x509cafile "$dir/ca.pem" --verify-hostname "$host" --sni-hostname "$host" \
    --alpn http/1.1 --priority NORMAL:-VERS-ALL:+VERS-TLS1.3 127.0.0.1 >"$dir/cli.log" 2>&1 || true
sed -n 's/^- Description: /  gnutls-cli: /p; s/^- Application protocol: /  gnutls-cli: protocol /p; /^HTTP\//s/^/  gnutls-cli read: /p; /^Hello/s/^/  gnutls-cli read: /p' "$dir/cli.log"
wait "${pids[-1]}" && status=0 || status=$?
sed 's/^listening on .*/  our server listened on a kernel-chosen port/' "$dir/ours.log"
grep -q '^HTTP/1.1 200 OK' "$dir/cli.log" || { echo "https_demo.sh: gnutls-cli got no answer" >&2; cat "$dir/cli.log" >&2; exit 1; }
exit "$status"
