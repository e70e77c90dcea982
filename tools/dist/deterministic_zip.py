"""Zips a directory the same way every time: sorted entries, one fixed
time (SOURCE_DATE_EPOCH), fixed permissions, no extra fields."""
import os
import sys
import time
import zipfile

archive, root, top = sys.argv[1], sys.argv[2], sys.argv[3]
stamp = time.gmtime(max(int(os.environ.get("SOURCE_DATE_EPOCH", "315532800")), 315532800))[:6]
paths = []
for directory, _, files in os.walk(os.path.join(root, top)):
    paths += [os.path.join(directory, f) for f in files]
with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as out:
    for path in sorted(paths, key=lambda p: os.path.relpath(p, root).replace(os.sep, "/")):
        entry = zipfile.ZipInfo(os.path.relpath(path, root).replace(os.sep, "/"), stamp)
        entry.external_attr = 0o644 << 16
        entry.compress_type = zipfile.ZIP_DEFLATED
        entry.create_system = 3
        with open(path, "rb") as data:
            out.writestr(entry, data.read(), compresslevel=9)
