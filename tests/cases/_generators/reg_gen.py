"""Builds large registration files for the hostile-input cases, together with
what keystow must make of them: the registry write records the simulator
journals, and the verbose byte dump. Written from the file format and the
record layout, independently of keystow's own code."""

import struct

HEADER = b"Windows Registry Editor Version 5.00\n"
LOCAL_NET_ID = "127.0.0.1.1.1"


def record(path: bytes, name: bytes, type_code: int, data: bytes) -> bytes:
    """Key path below its hive, zero, value name, zero, type (LE32), data."""
    return path + b"\0" + name + b"\0" + struct.pack("<I", type_code) + data


def journal_line(rec: bytes, net_id: str = LOCAL_NET_ID) -> bytes:
    return f"{net_id} 10000 200 0 {len(rec)} ".encode() + rec.hex().encode() + b"\n"


def success(name: bytes = b"") -> bytes:
    return b"Certificate data for <" + name + b"> added successfully!\n"


def verbose_line(text: bytes) -> bytes:
    """What one verbose call prints: its text, or the first 1023 bytes of it
    and the truncation notice."""
    if len(text) < 1024:
        return text
    return text[:1023] + b" \n - Text truncated to 1024 characters."


def dump(data: bytes) -> bytes:
    """Rows of 16 bytes: label, hexadecimal fields, tab, character fields."""
    out = bytearray()
    for row, start in enumerate(range(0, len(data), 16), 1):
        chunk = data[start:start + 16]
        out += b"%03d  " % row
        out += b"".join(b"%02X " % b for b in chunk)
        out += b"   " * (16 - len(chunk)) + b"\t"
        out += b"".join((bytes([b]) if 0x20 <= b <= 0x7e else b".") + b" " for b in chunk)
        if len(chunk) == 16:
            out += b"\n"
    if len(data) % 16:
        out += b"\n"
    return bytes(out)


def write(path: str, content: bytes) -> None:
    with open(path, "wb") as f:
        f.write(content)
