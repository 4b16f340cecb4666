"""Reads back what UNREF.exe says of itself: its version resource, its one
embedded manifest and a PE header without a build time.

    /usr/bin/python3 tests/check_pe.py UNREF.exe VERSION LICENSE

Exits 77 (skipped) where the pefile module is missing (Debian: python3-pefile).
"""
import sys
import xml.etree.ElementTree as ET

try:
    import pefile
except ImportError:
    print("python3-pefile is missing: apt-get install python3-pefile")
    sys.exit(77)

exe, version, license_file = sys.argv[1], sys.argv[2], sys.argv[3]
with open(license_file, encoding="utf-8") as f:
    copyright_line = next(line.strip() for line in f if line.startswith("Copyright "))
pe = pefile.PE(exe)
failures = []


def expect(what, got, want):
    if got != want:
        failures.append(f"{what}: {got!r}, expected {want!r}")


strings = {}
for info in getattr(pe, "FileInfo", []):
    for entry in info:
        for table in getattr(entry, "StringTable", []):
            for key, value in table.entries.items():
                strings[key.decode()] = value.decode()
for key, want in [("ProductName", "UNREF"), ("InternalName", "UNREF"),
                  ("OriginalFilename", "UNREF.exe"), ("FileVersion", version),
                  ("ProductVersion", version), ("LegalCopyright", copyright_line)]:
    expect(key, strings.get(key), want)
if not strings.get("FileDescription"):
    failures.append("FileDescription is missing")

# A version between releases, such as 1.3.0~dev, has the prerelease flag.
major, minor, patch = (int(n) for n in version.split("~")[0].split("."))
fixed = pe.VS_FIXEDFILEINFO[0] if getattr(pe, "VS_FIXEDFILEINFO", None) else None
expect("fixed file version", fixed and (fixed.FileVersionMS, fixed.FileVersionLS),
       (major << 16 | minor, patch << 16))
expect("fixed product version", fixed and (fixed.ProductVersionMS, fixed.ProductVersionLS),
       (major << 16 | minor, patch << 16))
VS_FF_PRERELEASE = 0x2
expect("prerelease flag", fixed and bool(fixed.FileFlags & VS_FF_PRERELEASE), "~" in version)

manifests = []
for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
    if kind.id != pefile.RESOURCE_TYPE["RT_MANIFEST"]:
        continue
    for name in kind.directory.entries:
        for lang in name.directory.entries:
            data = pe.get_data(lang.data.struct.OffsetToData, lang.data.struct.Size)
            manifests.append((name.id, data))
expect("manifests (resource ids)", [m[0] for m in manifests], [1])
if manifests:
    root = ET.fromstring(manifests[0][1])
    found = {el.tag.split("}")[1]: el for el in root.iter()}
    level = found.get("requestedExecutionLevel")
    expect("requestedExecutionLevel", level is not None and level.get("level"), "asInvoker")
    aware = found.get("longPathAware")
    expect("longPathAware", aware is not None and aware.text, "true")
    ids = {el.get("Id") for el in root.iter() if el.tag.endswith("}supportedOS")}
    expect("supportedOS Windows 10 and 11",
           "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}" in ids, True)

expect("PE header time stamp", pe.FILE_HEADER.TimeDateStamp, 0)

for f in failures:
    print(f)
print("UNREF.exe resources:", "ok" if not failures else f"{len(failures)} wrong")
sys.exit(1 if failures else 0)
