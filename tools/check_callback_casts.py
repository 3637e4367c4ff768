#!/usr/bin/env python3
"""Fails when library code casts a function to one of the stack's callback
types (KOVREL_SK_FREEFUNC, KOVREL_SK_COPYFUNC, KOVREL_SK_COMPFUNC).

Such a cast makes the stack call the function through a pointer of another
type, which is undefined behaviour and which clang's -fsanitize=function
stops on.  Release and copy elements through an adapter that takes the
callback's own parameter types and converts inside.
"""
import os
import re
import sys

CAST = re.compile(r"(reinterpret_cast\s*<\s*|\(\s*)KOVREL_SK_(FREEFUNC|COPYFUNC|COMPFUNC)\s*(>|\))")
DIRS = ("crypto", "providers", "platform", "ssl")


def main():
    top = sys.argv[1]
    bad = []
    for d in DIRS:
        for root, _, files in os.walk(os.path.join(top, d)):
            for name in sorted(files):
                if not name.endswith((".cpp", ".h", ".inc")):
                    continue
                path = os.path.join(root, name)
                with open(path, encoding="utf-8") as f:
                    for n, line in enumerate(f, 1):
                        if CAST.search(line):
                            bad.append(f"{os.path.relpath(path, top)}:{n}: {line.strip()}")
    for b in bad:
        print(b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
