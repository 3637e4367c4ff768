#!/usr/bin/env python3
"""Fails when a library object has a mutable global outside the per-opener
data segment (section kvrl_data).

Every mutable library global lives in the opener's data block.  The host
layer, which stands in for the operating system and keeps the system's own
state, is a library of its own and not in the archive; the one thread-local
of the frame is the data-base register itself.
"""
import os
import re
import subprocess
import sys

ALLOWED = {("entry.cpp.o", "t_data_base")}
MUTABLE = re.compile(r"^\.(data|bss|sdata|sbss|tdata|tbss)(\..*)?$")


def main():
    objdump, archive = sys.argv[1], sys.argv[2]
    bad = []
    # objdump reads every member of the archive itself, a thin one (whose
    # members are names of the objects in the build tree) included.
    out = subprocess.run([objdump, "-t", os.path.abspath(archive)], capture_output=True, text=True, check=True).stdout
    obj = None
    for line in out.splitlines():
        head = re.match(r"^(\S+\.o):\s+file format ", line)
        if head:
            obj = os.path.basename(head.group(1))
            continue
        # value flags... section size name
        m = re.match(r"^[0-9a-f]+\s+(.{7})\s+(\S+)\s+[0-9a-f]+\s+(\S+)$", line)
        if not m or obj is None:
            continue
        flags, section, name = m.groups()
        if "O" not in flags or not MUTABLE.match(section) or section.startswith(".data.rel.ro"):
            continue
        # Sanitizers keep their own records (__odr_asan*, clang's __unnamed_*).
        if name.startswith(("__odr_asan", "__unnamed_")) or any(obj == o and n in name for o, n in ALLOWED):
            continue
        bad.append("%s: %s in %s" % (obj, name, section))
    if bad:
        print("mutable globals outside the per-opener data segment:")
        print("\n".join(bad))
        return 1
    print("no mutable globals outside the per-opener data segment")
    return 0


if __name__ == "__main__":
    sys.exit(main())
