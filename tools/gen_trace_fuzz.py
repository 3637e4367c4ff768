#!/usr/bin/env python3
"""Makes the TLS 1.3 handshake fuzz targets' fixed values and seeds from the
example traces (test/vectors/tls13-traces): fuzz/tls13_traces.h (each
trace's randoms, key shares, the messages the handshake hook sends in place
of ours, the server's certificate and key; the trace replay test reads the
key from it too) and the seed corpora
fuzz/corpus/tls13_client_handshake and fuzz/corpus/tls13_server_handshake
(one seed per trace: the trace number's index, then the peer's records).

Run from the source root: python3 tools/gen_trace_fuzz.py
"""
import os
import re

TRACE = "test/vectors/tls13-traces/draft-ietf-tls-tls13-vectors-latest.txt"
SECTIONS = [(3, "simple"), (5, "retry"), (7, "compat")]


def load():
    """Sections of steps: (side, title, {field: bytes}) and section 2's key."""
    sections = {}
    current = 0
    step = None
    name = None
    digits = []
    key = {}
    key_name = None

    def flush():
        nonlocal name, digits
        if step is not None and name is not None:
            step[2][name] = bytes.fromhex("".join(digits))
        name = None
        digits = []

    for line in open(TRACE):
        line = line.rstrip("\n")
        m = re.match(r"^(\d+)\.  \S", line)
        if m:
            flush()
            current = int(m.group(1))
            step = None
            continue
        if current == 2:
            m = re.match(r"^   ([a-z0-9 ]+?)(?: \(public\))?:  ([0-9a-f ]+)$", line)
            if m:
                key_name = m.group(1)
                key[key_name] = m.group(2).split()
                continue
            m = re.match(r"^      ([0-9a-f ]+)$", line)
            if m and key_name:
                key[key_name] += m.group(1).split()
                continue
            if line.strip() == "":
                continue
            key_name = None
            continue
        m = re.match(r"^   \{(client|server)\}  (.*)$", line)
        if m:
            flush()
            step = (m.group(1), m.group(2), {})
            sections.setdefault(current, []).append(step)
            continue
        m = re.match(r"^      (\S.*?) \((\d+) octets\):\s*(.*)$", line)
        if m and step is not None:
            flush()
            name = m.group(1)
            digits = [] if m.group(3) == "(empty)" else m.group(3).split()
            continue
        m = re.match(r"^         ([0-9a-f ]+)$", line)
        if m and name is not None:
            digits += m.group(1).split()
    flush()
    return sections, {k: bytes.fromhex("".join(v)) for k, v in key.items()}


def find(steps, side, title, field):
    for s in steps:
        if s[0] == side and s[1].startswith(title) and field in s[2]:
            return s[2][field]
    return None


def messages(steps, side, kind):
    out = []
    for s in steps:
        if s[0] == side and s[1] == "construct a %s handshake message" % kind:
            out.append(s[2][kind])
    return out


def records(steps, side):
    return [s[2]["complete record"] for s in steps if s[0] == side and s[1].startswith("send ")
            and "complete record" in s[2]]


def der_int(b):
    b = b.lstrip(b"\0") or b"\0"
    if b[0] & 0x80:
        b = b"\0" + b
    return b"\x02" + der_len(len(b)) + b


def der_len(n):
    if n < 0x80:
        return bytes([n])
    s = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(s)]) + s


def rsa_private_key(k):
    body = der_int(b"\0")
    for f in ["modulus", "public exponent", "private exponent", "prime1", "prime2", "exponent1", "exponent2",
              "coefficient"]:
        body += der_int(k[f])
    return b"\x30" + der_len(len(body)) + body


def cname(b):
    return ", ".join("0x%02x" % x for x in b)


def array(name, b):
    lines = []
    data = b or b"\0"
    for i in range(0, len(data), 16):
        lines.append("    " + cname(data[i:i + 16]) + ",")
    return "constexpr uint8_t %s[] = {\n%s\n};\nconstexpr size_t %s_len = %d;\n" % (name, "\n".join(lines), name,
                                                                                  len(b))


def main():
    sections, key = load()
    out = ["// Made by tools/gen_trace_fuzz.py from the TLS 1.3 example traces: each",
           "// trace's fixed randoms and key shares, the messages the handshake hook",
           "// sends in place of ours (they carry record_size_limit, which this",
           "// library does not build), and the server's certificate and key.",
           "#pragma once", "", "#include <cstddef>", "#include <cstdint>", ""]
    rows = []
    for number, tag in SECTIONS:
        steps = sections[number]
        ch = messages(steps, "client", "ClientHello")
        ee = messages(steps, "server", "EncryptedExtensions")
        sh = messages(steps, "server", "ServerHello")
        cert = messages(steps, "server", "Certificate")
        cv = messages(steps, "server", "CertificateVerify")
        crandom = ch[0][6:38]
        sid = ch[0][39:39 + ch[0][38]]
        cpriv = find(steps, "client", "create an ephemeral x25519 key pair", "private key")
        cp256 = find(steps, "client", "create an ephemeral P-256 key pair", "private key") or b""
        srandom = sh[-1][6:38]
        spriv = find(steps, "server", "create an ephemeral x25519 key pair", "private key") or b""
        sp256 = find(steps, "server", "create an ephemeral P-256 key pair", "private key") or b""
        for label, data in [("client_random", crandom), ("session_id", sid), ("client_x25519", cpriv),
                            ("client_p256", cp256), ("server_random", srandom), ("server_x25519", spriv),
                            ("server_p256", sp256), ("client_hello1", ch[0]),
                            ("client_hello2", ch[1] if len(ch) > 1 else b""), ("encrypted_extensions", ee[0]),
                            ("certificate", cert[0]), ("certificate_verify", cv[0]), ("server_hello", sh[-1]),
                            ("hello_retry", sh[0] if len(sh) > 1 else b"")]:
            out.append(array("k_%s_%s" % (tag, label), data))
        rows.append((tag, crandom, sid, cp256, spriv, sp256, ch))
        # The seeds: the trace's index, then the peer's records.
        idx = SECTIONS.index((number, tag))
        for target, side in [("tls13_client_handshake", "server"), ("tls13_server_handshake", "client")]:
            d = os.path.join("fuzz/corpus", target)
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, "trace_" + tag), "wb") as f:
                f.write(bytes([idx]) + b"".join(records(steps, side)))
    out.append(array("k_server_key", rsa_private_key(key)))
    out.append("""// One trace's values, by the seeds' first byte.
struct TraceValues {
    const uint8_t *client_random, *session_id, *client_x25519, *client_p256;
    size_t session_id_len, client_p256_len;
    const uint8_t *server_random, *server_x25519, *server_p256;
    size_t server_x25519_len, server_p256_len;
    const uint8_t *client_hello1, *client_hello2, *encrypted_extensions, *certificate, *certificate_verify;
    size_t client_hello1_len, client_hello2_len, encrypted_extensions_len, certificate_len, certificate_verify_len;
    const uint8_t *server_hello, *hello_retry;
    size_t server_hello_len, hello_retry_len;
    bool compat;
};
""")
    out.append("#define KVRL_TRACE_ROW(t, compat) \\")
    out.append("    {k_##t##_client_random, k_##t##_session_id, k_##t##_client_x25519, k_##t##_client_p256, \\")
    out.append("     k_##t##_session_id_len, k_##t##_client_p256_len, k_##t##_server_random, \\")
    out.append("     k_##t##_server_x25519, k_##t##_server_p256, k_##t##_server_x25519_len, \\")
    out.append("     k_##t##_server_p256_len, k_##t##_client_hello1, k_##t##_client_hello2, \\")
    out.append("     k_##t##_encrypted_extensions, k_##t##_certificate, k_##t##_certificate_verify, \\")
    out.append("     k_##t##_client_hello1_len, k_##t##_client_hello2_len, k_##t##_encrypted_extensions_len, \\")
    out.append("     k_##t##_certificate_len, k_##t##_certificate_verify_len, k_##t##_server_hello, \\")
    out.append("     k_##t##_hello_retry, k_##t##_server_hello_len, k_##t##_hello_retry_len, compat}")
    out.append("")
    out.append("constexpr TraceValues kTraces[] = {KVRL_TRACE_ROW(simple, false), KVRL_TRACE_ROW(retry, false),")
    out.append("                                   KVRL_TRACE_ROW(compat, true)};")
    out.append("#undef KVRL_TRACE_ROW")
    open("fuzz/tls13_traces.h", "w").write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
