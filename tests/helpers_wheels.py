"""Tiny wheels built by hand, for installing offline with pip."""

import base64
import hashlib
import zipfile
from pathlib import Path


def _record_hash(data: bytes) -> str:
    digest = hashlib.sha256(data).digest()
    return "sha256=" + base64.urlsafe_b64encode(digest).rstrip(b"=").decode()


def build_wheel(directory: Path, name: str, version: str = "1.0", requires=(), files=None) -> Path:
    """Write ``<name>-<version>-py3-none-any.whl`` holding the package ``name``.

    ``files`` maps paths inside the wheel to text; by default the package's
    ``__init__`` sets ``VALUE`` to the package name.
    """
    files = dict(files or {f"{name}/__init__.py": f"VALUE = {name!r}\n"})
    info = f"{name}-{version}.dist-info"
    metadata = ["Metadata-Version: 2.1", f"Name: {name}", f"Version: {version}"]
    metadata += [f"Requires-Dist: {r}" for r in requires]
    files[f"{info}/METADATA"] = "\n".join(metadata) + "\n"
    files[f"{info}/WHEEL"] = ("Wheel-Version: 1.0\nGenerator: zorv-tests\n"
                              "Root-Is-Purelib: true\nTag: py3-none-any\n")
    record = []
    path = Path(directory) / f"{name}-{version}-py3-none-any.whl"
    with zipfile.ZipFile(path, "w") as whl:
        for arcname, text in files.items():
            data = text.encode()
            whl.writestr(arcname, data)
            record.append(f"{arcname},{_record_hash(data)},{len(data)}")
        record.append(f"{info}/RECORD,,")
        whl.writestr(f"{info}/RECORD", "\n".join(record) + "\n")
    return path


def write_dist_info(site: Path, name: str, version: str, requires=(), extras=()) -> Path:
    """A bare installed-distribution record, enough for importlib.metadata."""
    info = Path(site) / f"{name}-{version}.dist-info"
    info.mkdir(parents=True)
    lines = ["Metadata-Version: 2.1", f"Name: {name}", f"Version: {version}"]
    lines += [f"Provides-Extra: {e}" for e in extras]
    lines += [f"Requires-Dist: {r}" for r in requires]
    (info / "METADATA").write_text("\n".join(lines) + "\n")
    return info
