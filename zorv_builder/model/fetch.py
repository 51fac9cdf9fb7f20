"""One file over HTTP into an open partial file, hashed while its bytes arrive.

The hub answers a file's request with the file or with a redirect to a CDN. The
redirects are followed here, one by one, so the token (``Authorization``) goes only to
the hub's own origin (scheme, host and port), as the hub client's own download does,
and only to ``http`` and ``https`` addresses. The transfer stops at the size the hub
published: a server that announces or sends more is refused, so the partial file never
grows past it. Each block is written and fed to the one hash the etag calls for as it
arrives, so a verified download reads nothing twice; a resumed one first hashes the
part already on disk.

The body goes through the standard library (``urllib.request``, which takes proxies
from ``http_proxy``/``https_proxy``/``no_proxy`` as httpx does): it reads into one
reused buffer, with no copy per block.

The HTTP client (``http.client``, ``ssl``, ``urllib``) is imported where a request is
made: the set-up loads this module through the download's, also when it fetches
nothing, and those imports cost it about 25 ms.
"""

from __future__ import annotations

import os

from .partial import hash_fd

BLOCK = 4 * 2**20  # one read, one write and one hash update at a time
MAX_REDIRECTS = 10
RETRIES = 5  # attempts in a row that bring no byte before the download gives up
_RETRY_STATUS = (408, 429, 500, 502, 503, 504)


class FetchError(Exception):
    """The download did not complete; ``reason`` is one line, ``where`` the host."""

    def __init__(self, reason: str, where: str):
        super().__init__(reason)
        self.reason, self.where = reason, where


class TransferFailed(FetchError):
    """The connection or the server failed; the bytes on disk are good to resume."""


class BadAnswer(FetchError):
    """The server answered with something that is not the announced file."""


class Overrun(FetchError):
    """The server sent more bytes than the hub published for the file."""


class WriteFailed(Exception):
    """Writing the partial file failed (``errno`` of the OSError, e.g. ENOSPC)."""

    def __init__(self, exc: OSError):
        super().__init__(str(exc))
        self.errno, self.strerror = exc.errno, exc.strerror


# --------------------------------------------------------------------------- addresses


def _split(url):
    from urllib.parse import urlsplit

    try:
        parts = urlsplit(str(url))
        parts.port  # noqa: B018 - a bad port raises here rather than later
    except ValueError:
        return None
    return parts


def shown_url(url) -> str:
    """``url`` as a message shows it: a password in its user-info becomes ``***``."""
    text = str(url)
    parts = _split(text)
    if parts is None:
        return "(an address that is not a URL)" if "@" in text else text
    if "@" not in parts.netloc:
        return text
    userinfo, _, host = parts.netloc.rpartition("@")
    user, colon, _ = userinfo.partition(":")
    return parts._replace(netloc=f"{user}:***@{host}" if colon else f"{user}@{host}").geturl()


def origin(url) -> tuple | None:
    """(scheme, host, port) of ``url``: what decides whether a request may carry the token."""
    parts = _split(url)
    if parts is None or not parts.hostname:
        return None
    scheme = parts.scheme.lower()
    return scheme, parts.hostname.lower(), parts.port or {"http": 80, "https": 443}.get(scheme)


def host_of(url) -> str:
    # A CDN's address carries signed query parameters: a message names the host alone.
    parts = _split(url)
    if parts is None or not parts.hostname:
        return "(an address that is not a URL)"
    return f"{parts.scheme}://{parts.netloc.rpartition('@')[2]}"


def scrub(text: str, *urls) -> str:
    """``text`` with the password of any of ``urls``' user-info (raw or decoded) as ``***``."""
    from urllib.parse import unquote

    for url in urls:
        parts = _split(url) if url else None
        password = parts.password if parts is not None else None
        if password:
            for form in sorted({password, unquote(password)}, key=len, reverse=True):
                text = text.replace(form, "***")
    return text


# --------------------------------------------------------------------------- requests


def _opener(https: bool):
    import urllib.request

    class NoRedirects(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *args, **kwargs):
            return None  # each hop is decided in _open, token and all

    if not https:  # loading the certificates costs tens of milliseconds: only for https
        return urllib.request.build_opener(NoRedirects)
    import ssl

    context = ssl.create_default_context()
    try:  # the CA bundle the hub client's HTTP stack uses, beside the system's
        import certifi

        context.load_verify_locations(certifi.where())
    except (ImportError, OSError, ssl.SSLError):
        pass
    return urllib.request.build_opener(NoRedirects, urllib.request.HTTPSHandler(context=context))


def _request(url: str, headers: dict, token_origin, start: int, end=None):
    import base64
    import urllib.request

    parts = _split(url)
    if parts is None or parts.scheme.lower() not in ("http", "https") or not parts.hostname:
        raise BadAnswer(f"a redirect led to {shown_url(url)!r}, which is not an http(s) address",
                        host_of(url))
    send = {k: v for k, v in headers.items()
            if k.lower() != "authorization" or origin(url) == token_origin}
    if parts.username is not None:  # user-info in the address: basic authentication, as httpx does
        from urllib.parse import unquote

        pair = f"{unquote(parts.username)}:{unquote(parts.password or '')}".encode()
        send["Authorization"] = "Basic " + base64.b64encode(pair).decode()
        url = parts._replace(netloc=parts.netloc.rpartition("@")[2]).geturl()
    send["Accept-Encoding"] = "identity"  # the bytes counted are the file's bytes
    if end is not None:
        send["Range"] = f"bytes={start}-{end}"
    elif start:
        send["Range"] = f"bytes={start}-"
    return urllib.request.Request(url, headers=send)


def _open(openers: dict, url: str, headers: dict, token_origin, start: int, timeout, end=None):
    """The response for the file at ``url`` (redirects followed), and the address it came from."""
    import urllib.error
    from urllib.parse import urljoin

    for _ in range(MAX_REDIRECTS + 1):
        request = _request(url, headers, token_origin, start, end)
        https = request.type == "https"
        if https not in openers:
            openers[https] = _opener(https)
        try:
            return openers[https].open(request, timeout=timeout), url
        except urllib.error.HTTPError as exc:
            location = exc.headers.get("Location") if exc.headers else None
            exc.close()
            if exc.code in (301, 302, 303, 307, 308) and location:
                url = urljoin(url, location)
                continue
            error = TransferFailed if exc.code in _RETRY_STATUS else BadAnswer
            raise error(f"the server answered HTTP {exc.code}", host_of(url)) from None
    raise BadAnswer(f"more than {MAX_REDIRECTS} redirects", host_of(url))


def _check_answer(resp, url: str, start: int, size: int) -> int:
    """Where the answer's bytes start in the file (0 or ``start``); refuses what is not the file."""
    where = host_of(url)
    encoding = (resp.headers.get("Content-Encoding") or "identity").strip().lower()
    if encoding != "identity":
        raise BadAnswer(f"the server sent the file {encoding}-encoded, not as its bytes", where)
    offset = 0
    if start and resp.status == 206:
        first = (resp.headers.get("Content-Range") or "").removeprefix("bytes ").partition("-")[0]
        if first.strip() != str(start):
            raise BadAnswer(f"the server answered a request for bytes from {start} with "
                            f"{resp.headers.get('Content-Range')!r}", where)
        offset = start
    elif resp.status != 200:
        raise BadAnswer(f"the server answered HTTP {resp.status}", where)
    length = resp.headers.get("Content-Length")
    if length is not None:
        try:
            announced = int(length)
        except ValueError:
            raise BadAnswer(f"the server sent a Content-Length of {length!r}", where) from None
        if announced != size - offset:
            raise BadAnswer(f"the server announced {announced} bytes where the hub publishes "
                            f"{size} for the file" + (f" ({size - offset} from byte {offset})"
                                                      if offset else ""), where)
    return offset


def _write_all(fd: int, view) -> None:
    try:
        while view:
            view = view[os.write(fd, view):]
    except OSError as exc:
        raise WriteFailed(exc) from exc


def fetch(url: str, fd: int, *, size: int, new_digest, headers: dict, token_origin,
          progress, timeout=None, sleep=None):
    """Fill the file open as ``fd`` with the ``size`` bytes at ``url``; return their digest.

    The bytes already in the file are kept and hashed first (``new_digest()`` makes the
    hash), the rest is asked for with a range request, and a server that ignores the
    range starts the file over. A connection that breaks is resumed, up to RETRIES
    attempts in a row without a byte. ``progress`` gets ``update(n)`` calls.
    Raises TransferFailed, BadAnswer, Overrun or WriteFailed.
    """
    import http.client
    import time

    sleep = sleep or time.sleep
    have = os.fstat(fd).st_size
    digest = new_digest()
    hash_fd(digest, fd, have)
    buffer = memoryview(bytearray(min(BLOCK, max(size, 1))))
    openers = {}
    failures = 0
    while have < size:
        before = have
        try:
            resp, at = _open(openers, url, headers, token_origin, have, timeout)
            with resp:
                if _check_answer(resp, at, have, size) == 0 and have:
                    os.ftruncate(fd, 0)  # the range was ignored: the answer is the whole file
                    progress.update(-have)
                    have, digest = 0, new_digest()
                os.lseek(fd, have, os.SEEK_SET)
                while have < size:
                    n = resp.readinto(buffer[:min(len(buffer), size - have)])
                    if not n:
                        break
                    _write_all(fd, buffer[:n])
                    digest.update(buffer[:n])
                    have += n
                    progress.update(n)
                if have < size:
                    raise TransferFailed(f"the connection ended at byte {have} of {size}", host_of(at))
                if resp.read(1):
                    raise Overrun(f"the server sent more than the {size} bytes the hub "
                                  "publishes for the file", host_of(at))
        except (TransferFailed, http.client.HTTPException, OSError) as exc:
            failures = 0 if have > before else failures + 1
            if failures >= RETRIES:
                if isinstance(exc, TransferFailed):
                    raise
                reason = str(exc).strip().splitlines()[0] if str(exc).strip() else type(exc).__name__
                raise TransferFailed(scrub(reason, url), host_of(url)) from exc
            sleep(0 if failures <= 1 else 1)  # a cut is retried at once, a failing server less often
    return digest


def read_range(url: str, offset: int, n: int, *, headers: dict, timeout=None) -> bytes:
    """Up to ``n`` bytes of the file at ``url`` from ``offset``, by one range request.

    The token goes only to ``url``'s own origin, as for a download. Fewer bytes come
    back only where the file ends. Raises TransferFailed or BadAnswer.
    """
    import http.client

    openers = {}
    try:
        resp, at = _open(openers, url, headers, origin(url), offset, timeout, end=offset + n - 1)
        with resp:
            if resp.status == 206:
                first = (resp.headers.get("Content-Range") or "").removeprefix("bytes ")
                if first.partition("-")[0].strip() != str(offset):
                    raise BadAnswer(f"the server answered a request for bytes from {offset} with "
                                    f"{resp.headers.get('Content-Range')!r}", host_of(at))
            elif resp.status != 200 or offset:
                raise BadAnswer(f"the server answered a range request with HTTP {resp.status}",
                                host_of(at))
            chunks, got = [], 0
            while got < n:  # never more than asked, whatever the server sends
                piece = resp.read(min(BLOCK, n - got))
                if not piece:
                    break
                chunks.append(piece)
                got += len(piece)
            return b"".join(chunks)
    except (http.client.HTTPException, OSError) as exc:
        reason = str(exc).strip().splitlines()[0] if str(exc).strip() else type(exc).__name__
        raise TransferFailed(scrub(reason, url), host_of(url)) from exc
