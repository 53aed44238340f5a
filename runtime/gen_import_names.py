#!/usr/bin/env python3
"""Builds the C++ rows of the import-name table.

The table is the hand-written rows of import_names.txt followed by one row for
every name that the runtime's libraries serve, found in their sources:

  * the rows of every RuntimeEntry or RuntimeSymbolEntry array (a resolver's
    table): the first string of a row is a symbol name, a bare NID or an import
    name with a '#' suffix;
  * every string in the sources that is an import name in the game's canonical
    form "<NID>#<letter>#<letter>" (specials and resolvers comparing names);
  * every registration in the HLE symbol table: a NID string followed by a
    library name string ("lib..."), as in AddSymbol(nid, library, ...) or an
    export table row; its symbol name is the identifier in the same row whose
    NID it is, else the known name of the NID;
  * every row of an export table file ("*.inc"), MACRO(name, "<NID>"[, "lib..."]):
    the class layer registers each at start-up. A row without a library string
    belongs to the library its macro names (HTTP2_EXPORT: libSceHttp2).

Then one row for every known pair of nid_names.txt that no source serves, so
that every message about an import the host does not serve names its function.

A NID is computed from its name: SHA-1 over the name's bytes and a fixed
16-byte suffix, the digest's first 8 bytes read as a little-endian 64-bit
number and written big-endian, in base64 with '+' and '-' and no padding. A
name ending in '_' and sixteen hexadecimal digits (a name given to a NID
whose real name is unknown) carries the NID's value in those digits instead.
Every pair of nid_names.txt is checked against that rule first: a mismatch
stops the build.

Rows whose NID already has a row keep the first. Canonical names go before the
separator; all other rows after it, keyed "<NID>#<library>". The output files
are rewritten only when their contents change.
"""
import argparse
import base64
import hashlib
import os
import re
import struct
import sys

NID_SUFFIX = bytes.fromhex("518D64A635DED8C1E6B039B1C3E55230")

KEY_BEFORE = re.compile(r"^[A-Za-z0-9+_-]+#[A-Za-z]#[A-Za-z]$")
KEY_AFTER = re.compile(r"^[A-Za-z0-9+_-]+#[A-Za-z0-9_]+$")
NID_SHAPE = re.compile(r"^[A-Za-z0-9+-]{11}$")
CANONICAL = re.compile(r"^[A-Za-z0-9+-]{11}#[A-Za-z]#[A-Za-z]$")
IDENTIFIER = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
HEX_NAME = re.compile(r"_([0-9A-Fa-f]{16})$")

# The console library that exports names beginning with each prefix (longest first
# wins). Names without "sce" are the kernel's POSIX layer.
LIBRARY_PREFIXES = {
    "sceKernel": "libkernel", "_sceKernel": "libkernel", "scePthread": "libkernel",
    "sceFiber": "libSceFiber", "_sceFiber": "libSceFiber",
    "sceUlt": "libSceUlt", "_sceUlt": "libSceUlt",
    "sceRtc": "libSceRtc",
    "sceSysmodule": "libSceSysmodule", "sceAppContent": "libSceAppContent",
    "sceSaveData": "libSceSaveData", "sceSaveDataDialog": "libSceSaveDataDialog",
    "sceUserService": "libSceUserService", "sceSystemService": "libSceSystemService",
    "sceCommonDialog": "libSceCommonDialog", "sceMsgDialog": "libSceMsgDialog",
    "sceErrorDialog": "libSceErrorDialog", "sceImeDialog": "libSceImeDialog",
    "sceIme": "libSceIme",
    "sceNpProfileDialog": "libSceNpProfileDialog", "sceNpCommerce": "libSceNpCommerce",
    "sceNpTrophy": "libSceNpTrophy", "sceNpAuth": "libSceNpAuth",
    "sceNpScore": "libSceNpScore", "sceNpTus": "libSceNpTus",
    "sceNpMatching2": "libSceNpMatching2", "sceNpSignaling": "libSceNpSignaling",
    "sceNpParty": "libSceNpParty", "sceNpWebApi": "libSceNpWebApi",
    "sceNpWebApi2": "libSceNpWebApi2", "sceNpWordFilter": "libSceNpWordFilter",
    "sceNpInGameMessage": "libSceNpInGameMessage",
    "sceNpSnsFacebookDialog": "libSceNpSnsFacebookDialog",
    "sceNpSnsFacebook": "libSceNpSnsFacebook",
    "sceNpCmp": "libSceNpCommon", "sceNpUtil": "libSceNpUtility", "sceNp": "libSceNpManager",
    "sceGameCustomDataDialog": "libSceGameCustomDataDialog",
    "sceInvitationDialog": "libSceInvitationDialog",
    "sceWebBrowserDialog": "libSceWebBrowserDialog",
    "sceGameLiveStreaming": "libSceGameLiveStreaming",
    "sceContentExport": "libSceContentExport", "sceRemoteplay": "libSceRemoteplay",
    "scePlayGo": "libScePlayGo", "sceDiscMap": "libSceDiscMap", "sceMouse": "libSceMouse",
    "scePad": "libScePad", "sceVoice": "libSceVoice", "sceAudioIn": "libSceAudioIn",
    "sceAudioOut": "libSceAudioOut", "sceAudiodec": "libSceAudiodec", "sceAjm": "libSceAjm",
    "sceNgs2": "libSceNgs2", "sceNetCtl": "libSceNetCtl", "sceNet": "libSceNet",
    "sceSsl": "libSceSsl", "sceHttp": "libSceHttp", "sceHttp2": "libSceHttp2",
    "sceGnm": "libSceGnmDriver", "sceVideoOut": "libSceVideoOut",
    "sceAvPlayer": "libSceAvPlayer", "sceVideodec": "libSceVideodec",
    "sceVideodec2": "libSceVideodec2",
}


def nid_of(name):
    """The NID of a symbol name."""
    m = HEX_NAME.search(name)
    if m:
        value = int(m.group(1), 16)
    else:
        digest = hashlib.sha1(name.encode("ascii") + NID_SUFFIX).digest()
        value = struct.unpack("<Q", digest[:8])[0]
    text = base64.b64encode(struct.pack(">Q", value)).decode("ascii")
    return text.rstrip("=").replace("/", "-")


def library_of(name):
    if name in KNOWN_LIBRARY:
        return KNOWN_LIBRARY[name]
    best = None
    for prefix, library in LIBRARY_PREFIXES.items():
        if name.startswith(prefix) and (best is None or len(prefix) > len(best[0])):
            best = (prefix, library)
    if best:
        return best[1]
    m = re.match(r"^_?sce([A-Z][a-z0-9]*)", name)
    if m:
        return "libSce" + m.group(1)
    return "libkernel"


def read_table(path):
    """The hand-written rows: (rows before the separator, rows after it)."""
    before, after, current = [], [], None
    current = before
    separators = 0
    with open(path, encoding="ascii") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("//"):
                continue
            if line == "--":
                separators += 1
                current = after
                continue
            parts = line.split()
            if len(parts) != 2:
                sys.exit(f"{path}:{number}: expected '<key> <symbol name>'")
            key, name = parts
            pattern = KEY_BEFORE if separators == 0 else KEY_AFTER
            if not pattern.match(key) or len(key) > 127 or len(name) > 127:
                sys.exit(f"{path}:{number}: malformed row '{line}'")
            current.append((key, name))
    if separators != 1:
        sys.exit(f"{path}: expected exactly one separator line '--'")
    return before, after


# Libraries of known names that their prefix does not tell (from the pairs file's third
# column).
KNOWN_LIBRARY = {}


def read_known(path):
    """NID -> name from the pairs file, after checking every pair."""
    known, errors = {}, []
    with open(path, encoding="ascii") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("//"):
                continue
            parts = line.split()
            if len(parts) not in (2, 3) or not NID_SHAPE.match(parts[0]) or (
                    len(parts) == 3 and not parts[2].startswith("lib")):
                sys.exit(f"{path}:{number}: expected '<NID> <name> [<library>]'")
            nid, name = parts[:2]
            if nid_of(name) != nid:
                errors.append(f"{path}:{number}: {name} has NID {nid_of(name)}, not {nid}")
                continue
            known.setdefault(nid, name)
            if len(parts) == 3:
                KNOWN_LIBRARY.setdefault(name, parts[2])
    if errors:
        sys.exit("NID check failed:\n" + "\n".join(errors))
    return known


def strip_comments(text):
    """The source without comments; strings are kept."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if c == '"' or c == "'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


TABLE_START = re.compile(r"\b(?:RuntimeEntry|RuntimeSymbolEntry)\s+\w+\s*\[\s*\w*\s*\]\s*=\s*\{")
ROW_FIRST_STRING = re.compile(r"[({]\s*\"([^\"\\]*)\"")
STRING = re.compile(r"\"([^\"\\]*)\"")
HLE_ROW = re.compile(r"\"([A-Za-z0-9+-]{11})\"[^;{}()\"]*\"(lib[A-Za-z0-9_]*)\"([^;{}]*)")
WORD = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
EXPORT_ROW = re.compile(
    r"^\s*([A-Z][A-Z0-9]*)_[A-Z0-9_]+\(\s*([A-Za-z_][A-Za-z0-9_]*)\s*,\s*\"([A-Za-z0-9+-]{11})\""
    r"(?:\s*,\s*\"(lib[A-Za-z0-9_]*)\")?", re.M)


def table_bodies(text):
    for m in TABLE_START.finditer(text):
        depth, i = 1, m.end()
        while i < len(text) and depth:
            if text[i] == "{":
                depth += 1
            elif text[i] == "}":
                depth -= 1
            i += 1
        yield text[m.end():i - 1]


class Collector:
    def __init__(self, known):
        self.known = known
        self.canonical = []  # (key, name, kind)
        self.library = []    # (NID, library, name, kind)
        self.unnamed = []    # (source, NID) served without a known name

    def name_for(self, nid, source):
        name = self.known.get(nid)
        if name is None:
            self.unnamed.append((source, nid))
        return name

    def add_literal(self, literal, source):
        """A resolver table's row name: a symbol name, a bare NID or an import name."""
        if "#" in literal:
            nid = literal.split("#", 1)[0]
            if CANONICAL.match(literal):
                self.add_canonical(literal, source, "R")
            elif NID_SHAPE.match(nid):
                name = self.name_for(nid, source)
                if name:
                    self.library.append((nid, library_of(name), name, "R"))
        elif literal in self.known:
            name = self.known[literal]
            self.library.append((literal, library_of(name), name, "R"))
        elif IDENTIFIER.match(literal):
            self.library.append((nid_of(literal), library_of(literal), literal, "R"))
        elif NID_SHAPE.match(literal):
            self.name_for(literal, source)

    def add_canonical(self, key, source, kind):
        name = self.name_for(key.split("#", 1)[0], source)
        if name:
            self.canonical.append((key, name, kind))

    def scan_exports(self, path, text):
        """An export table: MACRO(name, "NID"[, "library"]) rows."""
        for m in EXPORT_ROW.finditer(text):
            prefix, identifier, nid, library = m.groups()
            if nid_of(identifier) == nid:
                name = identifier
            else:
                name = self.name_for(nid, path)
            if name:
                library = library or "libSce" + prefix[:1] + prefix[1:].lower()
                self.library.append((nid, library, name, "H"))

    def scan(self, path):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = strip_comments(f.read())
        if path.endswith(".inc"):
            self.scan_exports(path, text)
            return
        for body in table_bodies(text):
            for m in ROW_FIRST_STRING.finditer(body):
                self.add_literal(m.group(1), path)
        for m in STRING.finditer(text):
            if CANONICAL.match(m.group(1)):
                self.add_canonical(m.group(1), path, "S")
        for m in HLE_ROW.finditer(text):
            nid, library, rest = m.groups()
            name = next((w for w in WORD.findall(rest) if nid_of(w) == nid), None)
            if name is None:
                name = self.name_for(nid, path)
            if name:
                # The graphics-driver and video-out libraries register with the window,
                # not at start-up.
                gpu = any(part in path for part in ("/gnmdriver/", "/videoout/"))
                self.library.append((nid, library, name, "G" if gpu else "H"))


def write_if_changed(path, text):
    try:
        with open(path, encoding="ascii") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(path, "w", encoding="ascii") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--table", required=True, help="the hand-written rows")
    parser.add_argument("--known", required=True, help="checked NID and name pairs")
    parser.add_argument("--sources", help="a file naming one source file a line")
    parser.add_argument("--output", required=True, help="the C++ rows to write")
    parser.add_argument("--served", help="also write the rows found in the sources")
    parser.add_argument("--verbose", action="store_true", help="list NIDs served without a name")
    parser.add_argument("source", nargs="*")
    args = parser.parse_args()

    known = read_known(args.known)
    before, after = read_table(args.table)
    sources = list(args.source)
    if args.sources:
        with open(args.sources, encoding="utf-8") as f:
            sources += [line.strip() for line in f if line.strip()]
    collector = Collector(known)
    for path in sorted(set(sources)):
        collector.scan(path)

    seen = {key.split("#", 1)[0] for key, _ in before + after}
    for key, name in before + after:
        nid = key.split("#", 1)[0]
        if nid_of(name) != nid and name in known.values():
            sys.exit(f"{args.table}: row '{key} {name}' contradicts the known NID of {name}")
    served = []
    new_before, new_after = [], []
    for key, name, kind in collector.canonical:
        nid = key.split("#", 1)[0]
        served.append((key, name, kind))
        if nid not in seen:
            seen.add(nid)
            new_before.append((key, name))
    for nid, library, name, kind in collector.library:
        served.append((nid + "#" + library, name, kind))
        if nid not in seen:
            seen.add(nid)
            new_after.append((nid + "#" + library, name))

    # The known names nothing here serves: messages about them still name the function.
    unserved = []
    for nid, name in known.items():
        if nid not in seen:
            seen.add(nid)
            unserved.append((nid + "#" + library_of(name), name))

    rows = before + new_before + [("", "")] + after + new_after + unserved
    lines = ["// Generated by gen_import_names.py; do not edit.\n"]
    lines += [f'{{"{key}", "{name}"}},\n' for key, name in rows]
    write_if_changed(args.output, "".join(lines))
    if args.served:
        # Kind: 'R' a resolver table's row, 'H' an HLE registration made at start-up,
        # 'G' one made when the window opens, 'S' a canonical
        # name written elsewhere in the sources.
        unique = {}
        for key, name, kind in served:
            unique.setdefault((key, name), kind)
        text = ["// Generated by gen_import_names.py: the names the runtime's sources serve.\n"]
        text += [f'{{"{key}", "{name}", \'{kind}\'}},\n' for (key, name), kind in unique.items()]
        write_if_changed(args.served, "".join(text))
    if args.verbose:
        for source, nid in collector.unnamed:
            print(f"{os.path.relpath(source)}: NID {nid} has no known name")


if __name__ == "__main__":
    main()
