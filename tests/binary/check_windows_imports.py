#!/usr/bin/python3
"""Every DLL the given Windows programs and libraries import is part of
Windows itself: nothing of MinGW's runtime (libstdc++, libgcc, winpthread),
zlib or OpenSSL may be needed beside them.

    check_windows_imports.py FILE.exe|FILE.dll ...

Reads the import tables with the cross toolchain's objdump -p. Exit 0 when
all pass, 1 with the offending names otherwise.
"""
import re
import subprocess
import sys

OBJDUMP = "x86_64-w64-mingw32-objdump"
# DLLs every 64-bit Windows (7 and later) ships in System32.
SYSTEM = {"advapi32", "bcrypt", "comctl32", "comdlg32", "crypt32", "d3d11", "dxgi", "gdi32", "iphlpapi",
          "kernel32", "msvcrt", "ncrypt", "ntdll", "ole32", "oleaut32", "secur32", "setupapi", "shell32",
          "shlwapi", "user32", "userenv", "version", "winmm", "ws2_32", "wsock32"}


def imports(path):
    out = subprocess.run([OBJDUMP, "-p", path], check=True, capture_output=True, text=True).stdout
    return sorted({m.lower() for m in re.findall(r"DLL Name: (\S+)", out)})


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    failed = 0
    for path in sys.argv[1:]:
        names = imports(path)
        foreign = [n for n in names if n.rsplit(".", 1)[0] not in SYSTEM]
        print("%s imports %s" % (path, " ".join(names)))
        if not names:
            print("  no import table found")
            failed += 1
        elif foreign:
            print("  not part of Windows: %s" % " ".join(foreign))
            failed += 1
    print("%d passed, %d failed" % (len(sys.argv) - 1 - failed, failed))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
