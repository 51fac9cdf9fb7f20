"""The GPUs of an Intel Mac, from ``system_profiler SPDisplaysDataType -json``.

Each entry of ``SPDisplaysDataType`` is one GPU. A discrete card (Radeon Pro, Vega, W5700X,
an NVIDIA board in older models) sits on PCIe and gives its own memory as
``spdisplays_vram`` ("8 GB", "4096 MB"). The Intel iGPU is built in; its figure
(``spdisplays_vram_shared``, ``_spdisplays_vram`` on older macOS, shown as
"VRAM (Dynamic, Max)") is the most system memory it may borrow, never memory of its own.
Every field is read defensively: the output changes between macOS releases.
"""

import json
import re

_UNITS = {"": 1, "k": 1 << 10, "m": 1 << 20, "g": 1 << 30, "t": 1 << 40}
_SIZE = re.compile(r"(\d+(?:[.,]\d+)?)\s*([kmgt]?)i?b\b", re.IGNORECASE)
_VENDORS = (("amd", "amd"), ("ati", "amd"), ("0x1002", "amd"), ("nvidia", "nvidia"),
            ("0x10de", "nvidia"), ("intel", "intel"), ("0x8086", "intel"), ("apple", "apple"))
_SHARED_KEYS = ("spdisplays_vram_shared", "_spdisplays_vram")


def size_bytes(text):
    """Bytes in a size as system_profiler writes it ("8 GB", "1536 MB", "Dynamic, Max: 48 GB").

    Apple's MB and GB here are binary. None when the text holds no size.
    """
    if not isinstance(text, str):
        return None
    m = _SIZE.search(text)
    if m is None:
        return None
    value = float(m.group(1).replace(",", "."))
    return int(value * _UNITS[m.group(2).lower()])


def _vendor(entry):
    text = f"{entry.get('spdisplays_vendor') or ''} {entry.get('sppci_model') or ''}".lower()
    for key, vendor in _VENDORS:
        if re.search(rf"\b{key}\b|sppci_vendor_{key}", text):
            return vendor
    return None


def parse(text):
    """The GPUs in system_profiler's JSON: [{"name", "vendor", "builtin", "vram", "shared"}].

    ``vram`` is the dedicated memory in bytes (None for none), ``shared`` the shared-memory
    figure an integrated GPU gives. Raises ValueError when the text is not that document.
    """

    doc = json.loads(text)
    entries = doc.get("SPDisplaysDataType") if isinstance(doc, dict) else None
    if not isinstance(entries, list):  # bad input, like bad JSON: one exception for both
        raise ValueError("no SPDisplaysDataType list")  # noqa: TRY004
    gpus = []
    for entry in entries:
        if not isinstance(entry, dict):
            continue
        name = entry.get("sppci_model") or entry.get("_name")
        vram_text = entry.get("spdisplays_vram")
        shared = next((size_bytes(entry.get(k)) for k in _SHARED_KEYS if entry.get(k)), None)
        if isinstance(vram_text, str) and re.search(r"dynamic|shared", vram_text, re.IGNORECASE):
            shared, vram_text = shared or size_bytes(vram_text), None
        gpus.append({
            "name": str(name) if name else None,
            "vendor": _vendor(entry),
            "builtin": entry.get("sppci_bus") == "spdisplays_builtin",
            "vram": size_bytes(vram_text),
            "shared": shared,
        })
    return gpus
