#!/usr/bin/env python3
"""Fails when a file of a lower layer includes a header of a higher one.

TLS, DTLS and QUIC (ssl/) are the top layer of the library: they are built
on everything else, and nothing below them may include them.  The layers
below are the core and the algorithm families (crypto/), the providers
(providers/), the frame and the host layer (platform/) and the headers they
share (include/, except the TLS layer's own headers there).

The headers of the TLS layer are those under ssl/ and, in include/, the
ones named ssl*, tls*, dtls* or quic* (internal/ssl_local.h, kovrel/ssl.h,
kovrel/tls1.h, ...).

Run with the source root as its one argument (default: the parent of this
script's directory).
"""
import os
import re
import sys

LOWER = ("crypto", "providers", "platform", "include")
SOURCES = (".c", ".cpp", ".h", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')
TOP_HEADER = re.compile(r"^(ssl/|(\.\./)*ssl/|(internal|kovrel)/(ssl|tls|dtls|quic)[^/]*$)")


def is_top_layer_file(rel):
    """A header of the TLS layer kept in include/ is that layer's own file."""
    parts = rel.split("/")
    return parts[0] == "include" and len(parts) == 3 and re.match(r"^(ssl|tls|dtls|quic)", parts[2]) is not None


def violations(root):
    bad = []
    for top in LOWER:
        base = os.path.join(root, top)
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames.sort()
            for name in sorted(filenames):
                if not name.endswith(SOURCES):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                if is_top_layer_file(rel):
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    for lineno, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if m and TOP_HEADER.match(m.group(1)):
                            bad.append("%s:%d: includes %s (ssl/ is the top layer)" % (rel, lineno, m.group(1)))
    return bad


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    bad = violations(root)
    for b in bad:
        print(b)
    if bad:
        print("%d include(s) reach up into the TLS layer" % len(bad))
        return 1
    print("no file below ssl/ includes it")
    return 0


if __name__ == "__main__":
    sys.exit(main())
