"""What an ELF shared library links against and exports, read from the file itself.

The check of an engine build must work where no binutils are installed and no GPU is
present, so this reads the two things it needs straight from the file: the dynamic
section (``NEEDED`` libraries, ``RUNPATH``/``RPATH``) and the names in the dynamic
symbol table. ``read(path)`` raises ``ValueError`` with one line for a file that is
not an ELF shared object or is cut short.
"""

from __future__ import annotations

import struct

_MAGIC = b"\x7fELF"
_SHT_DYNSYM = 11
_SHT_DYNAMIC = 6
_DT_NULL, _DT_NEEDED, _DT_RPATH, _DT_RUNPATH = 0, 1, 15, 29
_SHN_UNDEF = 0


def _cstr(table: bytes, offset: int) -> str:
    end = table.find(b"\0", offset)
    if offset >= len(table) or end < 0:
        raise ValueError("a name lies outside its string table")
    return table[offset:end].decode("utf-8", "replace")


def read(path) -> dict:
    """``needed``, ``runpath`` (list of entries, RUNPATH or else RPATH) and ``symbols``
    (the names the library defines, a set)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != _MAGIC or len(data) < 64:
        raise ValueError(f"{path}: not an ELF file")
    wide = {1: False, 2: True}.get(data[4])
    order = {1: "<", 2: ">"}.get(data[5])
    if wide is None or order is None:
        raise ValueError(f"{path}: unknown ELF class or byte order")
    try:
        return _read(data, wide, order)
    except (struct.error, IndexError, OverflowError) as exc:
        # OverflowError: an offset beyond what a C size holds (a damaged or forged header).
        raise ValueError(f"{path}: truncated or damaged ELF file ({exc})") from None
    except ValueError as exc:
        raise ValueError(f"{path}: {exc}") from None


def _read(data: bytes, wide: bool, order: str) -> dict:
    if wide:
        shoff, = struct.unpack_from(order + "Q", data, 0x28)
        shentsize, shnum = struct.unpack_from(order + "HH", data, 0x3A)
        sh = order + "IIQQQQIIQQ"
    else:
        shoff, = struct.unpack_from(order + "I", data, 0x20)
        shentsize, shnum = struct.unpack_from(order + "HH", data, 0x2E)
        sh = order + "IIIIIIIIII"
    sections = []
    for i in range(shnum):
        fields = struct.unpack_from(sh, data, shoff + i * shentsize)
        # name, type, flags, addr, offset, size, link, info, addralign, entsize
        sections.append({"type": fields[1], "offset": fields[4], "size": fields[5],
                         "link": fields[6], "entsize": fields[9]})

    def body(s):
        if s["offset"] + s["size"] > len(data):
            raise ValueError("a section runs past the end of the file")
        return data[s["offset"]:s["offset"] + s["size"]]

    needed: list[str] = []
    runpath: list[str] = []
    rpath: list[str] = []
    symbols: set[str] = set()
    for s in sections:
        if s["type"] == _SHT_DYNAMIC:
            strings = body(sections[s["link"]])
            entry = order + ("qQ" if wide else "iI")
            step = struct.calcsize(entry)
            raw = body(s)
            for off in range(0, len(raw) - step + 1, step):
                tag, value = struct.unpack_from(entry, raw, off)
                if tag == _DT_NULL:
                    break
                if tag == _DT_NEEDED:
                    needed.append(_cstr(strings, value))
                elif tag == _DT_RUNPATH:
                    runpath += _cstr(strings, value).split(":")
                elif tag == _DT_RPATH:
                    rpath += _cstr(strings, value).split(":")
        elif s["type"] == _SHT_DYNSYM:
            strings = body(sections[s["link"]])
            entry = order + ("IBBHQQ" if wide else "IIIBBH")
            step = s["entsize"] or struct.calcsize(entry)
            raw = body(s)
            for off in range(step, len(raw) - step + 1, step):  # entry 0 is the null symbol
                fields = struct.unpack_from(entry, raw, off)
                name, shndx = fields[0], (fields[3] if wide else fields[5])
                if name and shndx != _SHN_UNDEF:
                    symbols.add(_cstr(strings, name))
    # The loader ignores RPATH when RUNPATH is present.
    return {"needed": needed, "runpath": runpath or rpath, "symbols": symbols}
