"""Who listens on a loopback port: the check that a server answering is the one we started.

On Linux the kernel lists every TCP socket in ``/proc/net/tcp`` and ``tcp6`` with its
inode, and ``/proc/PID/fd`` links each open socket to ``socket:[inode]``. A port is
ours when every listening socket that a connection to 127.0.0.1 on it could reach (one
on 127.0.0.1, on 0.0.0.0, or on IPv6's any address) is held by a process of the
child's process group. Where the kernel does not list sockets this way, the check
cannot be made and the port counts as the child's (``listing`` is None).
"""

import os

_LISTEN = "0A"
_NONE, _OURS, _FOREIGN = "none", "ours", "foreign"
# How /proc/net/tcp writes 127.0.0.1 and 0.0.0.0 (the address in host byte order, in hex).
_V4 = None
_V6_ANY = "0" * 32


def _v4_addresses():
    import socket
    import struct

    global _V4
    if _V4 is None:
        _V4 = {f"{struct.unpack('=I', socket.inet_aton(a))[0]:08X}" for a in ("127.0.0.1", "0.0.0.0")}
    return _V4


def listening_inodes(port: int, proc="/proc"):
    """The inodes of the sockets listening where 127.0.0.1:``port`` reaches; None without a listing."""
    found, listed = set(), False
    v4 = _v4_addresses()
    # IPv6's any address, and 127.0.0.1 or 0.0.0.0 written as IPv4-mapped IPv6 addresses.
    v6 = {_V6_ANY} | {"0000000000000000FFFF0000" + a for a in v4}
    for table, wanted in (("tcp", v4), ("tcp6", v6)):
        try:
            with open(os.path.join(proc, "net", table), encoding="ascii", errors="replace") as f:
                lines = f.read().splitlines()[1:]
        except OSError:
            continue
        listed = True
        for line in lines:
            parts = line.split()
            if len(parts) < 10 or parts[3] != _LISTEN:
                continue
            address, _, hex_port = parts[1].partition(":")
            try:
                if int(hex_port, 16) != port:
                    continue
            except ValueError:
                continue
            if address.upper() in wanted:
                found.add(parts[9])
    return found if listed else None


def _group_of(pid: str, proc: str):
    try:
        with open(os.path.join(proc, pid, "stat"), encoding="ascii", errors="replace") as f:
            text = f.read()
    except OSError:
        return None
    fields = text.rpartition(")")[2].split()  # the name in parentheses may hold spaces
    return int(fields[2]) if len(fields) > 2 and fields[2].lstrip("-").isdigit() else None


def group_sockets(pgid: int, proc="/proc") -> set:
    """The socket inodes held open by the processes of process group ``pgid``."""
    held = set()
    try:
        pids = [p for p in os.listdir(proc) if p.isdigit()]
    except OSError:
        return held
    for pid in pids:
        if _group_of(pid, proc) != pgid:
            continue
        fd_dir = os.path.join(proc, pid, "fd")
        try:
            fds = os.listdir(fd_dir)
        except OSError:
            continue
        for fd in fds:
            try:
                link = os.readlink(os.path.join(fd_dir, fd))
            except OSError:
                continue
            if link.startswith("socket:[") and link.endswith("]"):
                held.add(link[8:-1])
    return held


def owner(port: int, pgid: int, proc="/proc") -> str:
    """``"ours"`` when only process group ``pgid`` listens on 127.0.0.1:``port``,
    ``"none"`` when nothing listens there yet, ``"foreign"`` when anything else does."""
    inodes = listening_inodes(port, proc)
    if inodes is None:
        return _OURS  # no listing to check against (not Linux)
    if not inodes:
        return _NONE
    return _OURS if inodes <= group_sockets(pgid, proc) else _FOREIGN
