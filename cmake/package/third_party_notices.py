#!/usr/bin/env python3
"""Writes the Windows package's third-party notices from the build's own inputs.

Every input of each shipped binary's link (its link map, from ld -Map) goes to
one declared piece of others' software (cmake/ThirdPartyNotices.cmake) or to
the project's own code (an object or archive of the build tree); an input
that is neither stops the build. Each piece found gets its entry: its
version, read from the source the build took (or from the Debian package the
build took it from), the binaries it is in, and its licence text.

  third_party_notices.py --pieces pieces.json --own <build dir> --source <project source dir> --title <text>
      --binary <name in the package>=<link map>=<folder the link ran in> ...
      --out <notices file>
"""
import argparse
import functools
import glob
import json
import os
import re
import subprocess
import sys

RULE = "-" * 72


def fail(message):
    sys.exit(f"third_party_notices.py: {message}")


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


# --- What the link took in ---------------------------------------------------

SECTION = re.compile(r"^ (\S+)\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+(\S.*)$")
SECTION_NAME = re.compile(r"^ (\S+)$")
SECTION_REST = re.compile(r"^\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+(\S.*)$")
# What ld itself puts into a PE image, named as if it were an input.
LINKER_MADE = {"dll stuff", "linker stubs"}


def link_inputs(map_file, folder):
    """{input: [section names]} of the sections each input put into the
    binary (those of size 0 left out). An input is an object file or an
    archive(member), its path made absolute and normal."""
    inputs = {}
    text = read(map_file)
    at = text.find("\nLinker script and memory map\n")
    if at < 0:
        fail(f"{map_file} is not a GNU ld link map")
    pending = None
    for line in text[at:].splitlines():
        name = size = source = None
        m = SECTION.match(line)
        if m:
            name, size, source = m.groups()
        elif pending is not None and (m := SECTION_REST.match(line)):
            name, (size, source) = pending, m.groups()
        pending = None
        if name is None:
            m = SECTION_NAME.match(line)
            if m and m.group(1).startswith("."):
                pending = m.group(1)
            continue
        if not name.startswith(".") or int(size, 16) == 0 or source.strip() in LINKER_MADE:
            continue
        inputs.setdefault(normal_input(source.strip(), folder), []).append(name)
    if not inputs:
        fail(f"{map_file} names no input")
    return inputs


def normal_input(source, folder):
    member = ""
    if source.endswith(")") and "(" in source:
        at = source.rindex("(")
        source, member = source[:at], source[at:]
    return os.path.realpath(os.path.join(folder, source)) + member


def within(path, prefix):
    return path == prefix or path.startswith(prefix + "(") or path.startswith(prefix + "/")


# --- Versions and licence texts ----------------------------------------------


@functools.cache
def debian_package_of(path):
    found = subprocess.run(["dpkg-query", "-S", os.path.realpath(path)], capture_output=True, text=True)
    if found.returncode != 0:
        found = subprocess.run(["dpkg-query", "-S", path], capture_output=True, text=True)
    if found.returncode != 0:
        fail(f"no Debian package holds {path}")
    package = found.stdout.split(":", 1)[0].split(",")[0].strip()
    version, source = subprocess.run(["dpkg-query", "-W", "-f=${Version}\n${source:Package}", package],
                                     capture_output=True, text=True, check=True).stdout.split("\n")[:2]
    return package, version.strip(), source.strip()


def dsc_fields(folder):
    for dsc in sorted(glob.glob(os.path.join(folder, "*.dsc"))):
        fields = dict(re.findall(r"^(Source|Version): (\S+)$", read(dsc), re.M))
        if "Source" in fields and "Version" in fields:
            return fields
    return None


def version_of(piece):
    if piece["version_from"]:
        path, pattern = piece["version_from"]
        m = re.search(pattern, read(path), re.M)
        if not m:
            fail(f"{piece['id']}: no version in {path} (looked for {pattern})")
        version = ".".join(m.groups())
        if piece.get("debian_source") and (dsc := dsc_fields(piece["debian_source"])):
            version += f" (Debian source package {dsc['Source']} {dsc['Version']})"
        return version
    package, version, _ = debian_package_of(piece["package_of"])
    return f"{version} (Debian package {package})"


def dep5_stanzas(text):
    return [s for s in re.split(r"\n\s*\n", text) if s.strip()]


def field(stanza, name):
    m = re.search(rf"^{name}:[ \t]*(.*(?:\n[ \t]+.*)*)", stanza, re.M)
    return m.group(1) if m else None


def wanted(patterns, selectors):
    """Whether a stanza's file patterns name a file the selectors choose: a
    glob ("dir/*" takes everything under dir, "*" itself only) that a "!glob"
    does not leave out."""
    def hits(pattern, glob_):
        return pattern == glob_ or (glob_.endswith("/*") and pattern.startswith(glob_[:-1]))

    chosen = [s for s in selectors if not s.startswith("!")]
    left_out = [s[1:] for s in selectors if s.startswith("!")]
    return any(any(hits(p, g) for g in chosen) and not any(hits(p, g) for g in left_out) for p in patterns)


def copyright_stanzas(path, selectors):
    """The file stanzas of a machine-readable copyright file for the files
    selected, and the licence paragraphs they name."""
    stanzas = dep5_stanzas(read(path))
    chosen, licences = [], []
    for stanza in stanzas:
        files = field(stanza, "Files")
        if files is None or not wanted(files.split(), selectors):
            continue
        chosen.append(stanza.strip())
        licence = field(stanza, "License")
        if licence is not None and "\n" not in licence.strip():
            licences += re.split(r"\s+(?:and|or)\s+|\s*,\s*", licence.strip())
    if not chosen:
        fail(f"no stanza of {path} is for {selectors}")
    for name in dict.fromkeys(licences):
        for stanza in stanzas:
            if field(stanza, "Files") is None and (field(stanza, "License") or "").split("\n")[0].strip() == name:
                chosen.append(stanza.strip())
                break
    return "\n\n".join(chosen)


def excerpts(path, bounds):
    lines = read(path).splitlines()
    parts = []
    for first, last in zip(bounds[::2], bounds[1::2]):
        start = next((i for i, line in enumerate(lines) if re.search(first, line)), None)
        end = next((i for i in range(start or 0, len(lines)) if re.search(last, lines[i])), None)
        if start is None or end is None:
            fail(f"no text from /{first}/ to /{last}/ in {path}")
        parts.append("\n".join(lines[start:end + 1]))
    return "\n\n".join(parts)


def licence_text(piece):
    parts = [read(path).strip("\n") for path in piece["license_files"]]
    if piece.get("notice_from"):
        notices = sorted(glob.glob(os.path.join(piece["notice_from"], "NOTICE*")))
        parts += [read(path).strip("\n") for path in notices]
        if not notices:
            parts.append("(Its source has no NOTICE file.)")
    if piece.get("package_of"):
        package = debian_package_of(piece["package_of"])[0]
        copyright_file = f"/usr/share/doc/{package}/copyright"
        if piece["copyright_files"]:
            parts.append(copyright_stanzas(copyright_file, piece["copyright_files"]))
        if piece["copyright_excerpts"]:
            parts.append(excerpts(copyright_file, piece["copyright_excerpts"]))
    text = "\n\n".join(p for p in parts if p)
    if len(text) < 200:
        fail(f"{piece['id']}: hardly any licence text")
    return text


# --- The notices ---------------------------------------------------------------


def project_sources(root):
    """The names of the project's own source files."""
    names = set()
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = [d for d in subfolders if d not in ("build", ".git")]
        names.update(files)
    return names


def own_code(path, own_sources):
    """Whether an input of the build tree is compiled from one of the
    project's sources (CMake names an object after its source), or is one of
    its resource scripts."""
    name = os.path.basename(path[path.rindex("(") + 1:-1] if path.endswith(")") else path)
    if name.endswith(".res"):
        return True
    return re.sub(r"\.(obj|o)$", "", name) in own_sources


def owner(path, sections, pieces, own_root, own_sources):
    """The pieces an input belongs to: its own piece, or the project's (an
    empty list) plus the header-only pieces whose code it carries."""
    _, best = max(((len(p), piece) for piece in pieces for p in piece["paths"] if within(path, p)),
                  key=lambda found: found[0], default=(0, None))
    if best is not None:
        # A folder of the system's holds the files of many packages: the
        # input must come from the piece's own Debian source package.
        file = path[:path.rindex("(")] if path.endswith(")") else path
        if best.get("package_of") and not within(file, own_root):
            package, _, source = debian_package_of(file)
            if source != debian_package_of(best["package_of"])[2]:
                fail(f"{path}, linked into the package, is of the Debian package {package}, which nothing declares")
        return [best]
    if not within(path, own_root) or not own_code(path, own_sources):
        fail(f"nothing declares {path}, linked into the package (qmx_third_party in cmake/ThirdPartyNotices.cmake)")
    return [piece for piece in pieces
            if piece["sections"] and any(re.search(p, s) for p in piece["sections"] for s in sections)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pieces", required=True)
    parser.add_argument("--own", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--title", required=True)
    parser.add_argument("--binary", action="append", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    pieces = json.loads(read(args.pieces))
    for piece in pieces:
        piece["paths"] = [os.path.realpath(p) for p in piece["paths"]]
    own_root = os.path.realpath(args.own)
    own_sources = project_sources(args.source)

    holders = {}  # piece id: the binaries it is in
    binaries = []
    for spec in args.binary:
        name, map_file, folder = spec.split("=", 2)
        binaries.append(name)
        for path, sections in link_inputs(map_file, folder).items():
            # A member of an import library brings a reference to another
            # DLL, not its code.
            if any(s.startswith(".idata$") for s in sections):
                continue
            for piece in owner(path, sections, pieces, own_root, own_sources):
                holders.setdefault(piece["id"], [])
                if name not in holders[piece["id"]]:
                    holders[piece["id"]].append(name)
    found = [piece for piece in pieces if piece["id"] in holders]

    out = [args.title, "=" * len(args.title), "",
           "The programs of this package contain the software of others listed",
           "below, each under its own licence, whose text follows its entry.", ""]
    for name in binaries:
        held = [piece["name"] for piece in found if name in holders[piece["id"]]]
        out.append(f"{name}:")
        out += [f"  {n}" for n in held] or ["  (only the project's own code)"]
    for piece in found:
        out += ["", RULE, piece["name"], "", f"Version:  {version_of(piece)}", f"Licence:  {piece['license']}",
                f"In:       {', '.join(holders[piece['id']])}"]
        if piece.get("note"):
            out.append(f"Note:     {piece['note']}")
        out += ["", licence_text(piece)]
    with open(args.out, "w", encoding="utf-8", newline="\r\n") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
