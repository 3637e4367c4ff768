#!/usr/bin/env python3
"""S/MIME against an independent MIME implementation, Python's email package.

Usage: smime_email_check.py [<emulator>] <smime_peer>

Both directions:
- what the library writes (smime_peer write) is parsed by email, under its
  older and its current policy, and its parts are compared with what the
  library put in: the content part byte for byte with the canonical content,
  the signature or the opaque body (base64) with the value's DER;
- what email writes (multipart/signed and application/pkcs7-mime, with LF
  and CR LF line ends, folded headers and email's own boundaries) is read
  by the library (smime_peer read), which must find the same content part
  and DER, with a digest that matches the content.

The digests are the library's (smime_peer sign, and the digest check of
read and decode): Python's own digests are not used.
"""
import email
import email.policy
import os
import re
import shutil
import subprocess
import sys
import tempfile
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

TEXT, DETACHED, BINARY, OLD_MIME, CRLF_EOL, STREAM = 0x1, 0x40, 0x80, 0x400, 0x800, 0x1000

PEER = sys.argv[1:]
WORK = tempfile.mkdtemp(prefix="smime_email_")
failures = []
checks = [0]


def check(cond, what):
    checks[0] += 1
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def path(name):
    return os.path.join(WORK, name)


def peer(*args):
    """Runs the peer; its name=value lines as a dict (bytes for hex values)."""
    r = subprocess.run(PEER + [str(a) for a in args], capture_output=True, check=False)
    if r.returncode != 0:
        raise RuntimeError("smime_peer %s: %s" % (" ".join(map(str, args)), r.stderr.decode(errors="replace")))
    out = {}
    for line in r.stdout.decode().splitlines():
        k, _, v = line.partition("=")
        out[k] = v if k == "digest" else bytes.fromhex(v)
    return out


def write_file(name, data):
    with open(path(name), "wb") as f:
        f.write(data)
    return path(name)


def parsed(data):
    for policy in (email.policy.compat32, email.policy.default):
        yield policy, email.message_from_bytes(data, policy=policy)


# ---------------------------------------------------------------------------
# The library writes, email reads.

def our_multipart(name, content, flags):
    got = peer("write", flags | DETACHED, write_file(name + ".in", content), path(name + ".eml"))
    with open(path(name + ".eml"), "rb") as f:
        data = f.read()
    eol = b"\r\n" if flags & CRLF_EOL else b"\n"
    check(data.startswith(b"MIME-Version: 1.0" + eol), name + ": first header line")
    prefix = "application/x-pkcs7-" if flags & OLD_MIME else "application/pkcs7-"
    for policy, msg in parsed(data):
        what = "%s (%s)" % (name, type(policy).__name__)
        check(not msg.defects, what + ": no defects, got %r" % msg.defects)
        check(msg.get_content_type() == "multipart/signed", what + ": type")
        check(msg.get_param("protocol") == prefix + "signature", what + ": protocol")
        check(msg.get_param("micalg") == "sha-256", what + ": micalg")
        check(re.fullmatch(r"----[0-9A-F]{32}", msg.get_boundary() or "") is not None, what + ": boundary")
        check(msg.preamble.strip() == "This is an S/MIME signed message", what + ": preamble")
        parts = msg.get_payload()
        check(len(parts) == 2, what + ": two parts")
        if len(parts) != 2:
            continue
        # The first part is the content as it was signed: CR LF line ends.
        check(parts[0].as_bytes(policy=email.policy.SMTP) == got["content"],
              what + ": content part %r, expected %r" % (parts[0].as_bytes(policy=email.policy.SMTP), got["content"]))
        sig = parts[1]
        check(sig.get_content_type() == prefix + "signature", what + ": signature type")
        check(sig.get_filename() == "smime.p7s", what + ": signature file name")
        check(sig.get_param("name") == "smime.p7s", what + ": signature name")
        check(sig.get("Content-Disposition", "").startswith("attachment"), what + ": disposition")
        check(sig.get("Content-Transfer-Encoding") == "base64", what + ": encoding")
        check(sig.get_payload(decode=True) == got["der"], what + ": signature DER")
    # And the library reads back what it wrote, digest and all.
    back = peer("read", flags, path(name + ".eml"))
    check(back["content"] == got["content"] and back["der"] == got["der"] and back["digest"] == "ok",
          name + ": read back")


def our_opaque(name, content, flags, smime_type="signed-data"):
    got = peer("write", flags, write_file(name + ".in", content), path(name + ".eml"))
    with open(path(name + ".eml"), "rb") as f:
        data = f.read()
    prefix = "application/x-pkcs7-" if flags & OLD_MIME else "application/pkcs7-"
    for policy, msg in parsed(data):
        what = "%s (%s)" % (name, type(policy).__name__)
        check(not msg.defects, what + ": no defects, got %r" % msg.defects)
        check(msg.get_content_type() == prefix + "mime", what + ": type")
        check(msg.get_param("smime-type") == smime_type, what + ": smime-type")
        check(msg.get_param("name") == "smime.p7m", what + ": name")
        check(msg.get_filename() == "smime.p7m", what + ": file name")
        check(msg.get("Content-Transfer-Encoding") == "base64", what + ": encoding")
        body = msg.get_payload(decode=True)
        if flags & STREAM:
            # The streamed (indefinite-length) encoding holds the canonical content.
            dec = peer("decode", write_file(name + ".ber", body))
            check(dec["content"] == got["content"] and dec["digest"] == "ok", what + ": streamed content")
        else:
            check(body == got["der"], what + ": DER")


# ---------------------------------------------------------------------------
# Email writes, the library reads.

def signature_part(der, old=False):
    sig = MIMEApplication(der, "x-pkcs7-signature" if old else "pkcs7-signature", name="smime.p7s")
    sig.add_header("Content-Disposition", "attachment", filename="smime.p7s")
    return sig


def their_multipart(name, inner, policy, old=False, flags=0):
    # What email will write as the first part is what gets signed.
    signed = inner.as_bytes(policy=email.policy.SMTP)
    der = peer("sign", write_file(name + ".signed", signed))["der"]
    outer = MIMEMultipart("signed", protocol="application/%spkcs7-signature" % ("x-" if old else ""),
                          micalg="sha-256")
    outer.preamble = "This is an S/MIME signed message"
    outer.attach(inner)
    outer.attach(signature_part(der, old))
    data = outer.as_bytes(policy=policy)
    back = peer("read", flags, write_file(name + ".eml", data))
    check(back["content"] == signed, name + ": content part %r, expected %r" % (back["content"], signed))
    check(back["der"] == der, name + ": DER")
    check(back["digest"] == "ok", name + ": digest")


def their_opaque(name, der_with_content, policy, content):
    msg = MIMEApplication(der_with_content, "pkcs7-mime", name="smime.p7m")
    msg.set_param("smime-type", "signed-data")
    msg.add_header("Content-Disposition", "attachment", filename="smime.p7m")
    back = peer("read", 0, write_file(name + ".eml", msg.as_bytes(policy=policy)))
    check(back["der"] == der_with_content, name + ": DER")
    check(back["content"] == content and back["digest"] == "ok", name + ": content")


def main():
    text = b"Hello\nWorld\n\nwith an empty line, a trailing space \nand no final line end"
    our_multipart("text", text, TEXT)
    our_multipart("text-crlf", text, TEXT | CRLF_EOL | OLD_MIME)
    our_multipart("entity", b"Content-Type: text/plain; charset=utf-8\n\n" + "Grüße\n".encode(), 0)
    our_multipart("binary", b"Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                  b"AAECAwQFBgc=\r\n", BINARY | CRLF_EOL)
    long_line = b"Content-Type: text/plain\n\n" + b"x" * 3000 + b"\n"
    our_multipart("long-line", long_line, 0)
    our_opaque("opaque", b"inside\nthe value", 0)
    our_opaque("opaque-old-crlf", b"inside", OLD_MIME | CRLF_EOL)
    our_opaque("opaque-streamed", b"streamed\ncontent\n" * 200, STREAM)

    for policy in (email.policy.compat32, email.policy.SMTP, email.policy.default):
        tag = type(policy).__name__ + ("-crlf" if policy.linesep == "\r\n" else "")
        their_multipart("their-text-" + tag, MIMEText("Hello\nWorld\n", "plain"), policy)
        their_multipart("their-utf8-" + tag, MIMEText("Grüße aus Zürich\n" * 5, "plain", "utf-8"), policy, old=True)
        their_multipart("their-binary-" + tag, MIMEApplication(bytes(range(256)) * 4, "octet-stream"), policy)
        inner = MIMEMultipart("mixed")
        inner.attach(MIMEText("first\n"))
        inner.attach(MIMEText("second\n"))
        their_multipart("their-nested-" + tag, inner, policy)
        got = peer("write", 0, write_file("opaque-" + tag + ".in", b"abc\ndef"), path("opaque-" + tag + ".ours"))
        their_opaque("their-opaque-" + tag, got["der"], policy, b"abc\ndef")

    if failures:
        print("%d checks failed (files in %s)" % (len(failures), WORK))
        return 1
    print("all %d checks passed" % checks[0])
    shutil.rmtree(WORK)
    return 0


if __name__ == "__main__":
    sys.exit(main())
