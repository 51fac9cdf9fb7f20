"""GPU sources and how their answers are joined into one list of devices.

Each source fills in what it knows about a device; the first source to give a figure
wins, so sources run from the most to the least authoritative. Devices seen by several
sources are joined on their PCI bus id, never on list position: NVML, sysfs, KFD and the
registry each number devices their own way.

``--check --json`` loads this module: what only some of its calls need is imported
inside them, so that command pays for none of it.
"""

import re

from .parse import gb as _gb
from .parse import key_values as _kv
from .parse import number as _num

NVML_TIMEOUT = 8.0
SYSFS_TIMEOUT = 5.0  # reading a wedged amdgpu device's files can block
SMI_TIMEOUT = 10.0  # the first call after boot, without persistence mode, can take seconds
PROFILER_TIMEOUT = 10.0  # system_profiler takes about a second, more on a busy Mac
LSPCI_TIMEOUT = 3.0

_GIB = 1 << 30
_MIB = 1 << 20

_PCI_VENDORS = {0x10DE: "nvidia", 0x1002: "amd", 0x8086: "intel"}

SMI_FIELDS = "index,name,pci.bus_id,memory.total,memory.free,driver_version,compute_cap"
SMI_FIELDS_OLD = "index,name,pci.bus_id,memory.total,memory.free,driver_version"
WSL_SMI = "/usr/lib/wsl/lib/nvidia-smi"
WIN_SMI_OLD = r"C:\Program Files\NVIDIA Corporation\NVSMI\nvidia-smi.exe"
NOT_SUPPORTED = "NOT_SUPPORTED"  # NVML's answer for memory on boards without a framebuffer

# Display adapters' device class; subkeys 0000, 0001, ... are the adapters.
WIN_DISPLAY_CLASS = r"HKLM\SYSTEM\CurrentControlSet\Control\Class\{4d36e968-e325-11ce-bfc1-08002be10318}"
WIN_ADAPTER_VALUES = ("DriverDesc", "ProviderName", "DriverVersion", "MatchingDeviceId",
                      "HardwareInformation.qwMemorySize")
WIN_MAX_ADAPTERS = 16

# AMD parts whose GPU shares system RAM. lspci names them by codename
# ("Phoenix1", "Strix Halo [Radeon Graphics / ...]"), Windows as "... Graphics".
# Both patterns are compiled (and cached by re) on first use: most machines never need them.
_AMD_APU_NAME = (
    r"\bGraphics\b|Vega (?:Series|Mobile)|\b(?:Renoir|Cezanne|Lucienne|Barcelo|Rembrandt|"
    r"Phoenix\d?|Hawk Point|Strix|Krackan|Raphael|Granite Ridge|Van Gogh|Mendocino|Raven|"
    r"Picasso|Dali|Pollock|Kaveri|Carrizo|Stoney|Kabini|Mullins|Beema)\b")
_INTEL_DGPU_NAME = (
    r"\bArc(?:\(TM\))?\s+(?:Pro\s+)?[AB]\d{2,3}|\bDG[12]\b|Battlemage|Alchemist|"
    r"Data Center GPU|Xe MAX")
# PCI device ids of Intel's discrete parts: DG1, Alchemist (incl. Flex), Battlemage, Ponte Vecchio.
_INTEL_DGPU_IDS = ((0x4905, 0x4909), (0x5690, 0x56FF), (0xE202, 0xE2FF), (0x0BD0, 0x0BDB))
# Below this a "VRAM" figure is a BIOS carve-out of system RAM, not a card's memory.
_CARVE_OUT = 2 * _GIB


def norm_bus_id(value):
    """PCI address in one spelling, 'dddd:bb:dd.f' lower-case; None when unparsable.

    NVML and nvidia-smi give an 8-digit domain ('00000000:01:00.0'), sysfs a 4-digit one.
    """
    if not isinstance(value, str):
        return None
    m = re.fullmatch(r"\s*(?:([0-9a-fA-F]{1,8}):)?([0-9a-fA-F]{1,2}):([0-9a-fA-F]{1,2})\.([0-7])\s*",
                     value)
    if not m:
        return None
    dom, bus, dev, fn = m.groups()
    return f"{int(dom or '0', 16):04x}:{int(bus, 16):02x}:{int(dev, 16):02x}.{fn}"


class Device:
    """What the sources together know about one GPU."""

    FIELDS = ("name", "kind", "memory_total", "memory_free", "driver", "kernel_driver",
              "compute_capability", "cuda_driver_version", "backend")

    def __init__(self, vendor, bus=None):
        self.vendor = vendor
        self.bus = bus
        for f in self.FIELDS:
            setattr(self, f, None)
        self.source = {}
        self.unified_reason = None  # set when the device reports no memory of its own
        self.apu_reason = None
        self.pci_device_id = None
        self.id_source = None
        self.gfx_target = None  # KFD's, not a back end's override
        self.kfd = False

    def put(self, field, value, source):
        if value is None or getattr(self, field) is not None:
            return
        setattr(self, field, value)
        self.source[field] = source


# --- NVIDIA -----------------------------------------------------------------------------

def nvidia_device(answer, source):
    """A Device from one NVML-shaped answer (NVML's own, or a parsed nvidia-smi row).

    The answer holds ``name``, ``pci_bus_id``, ``memory_total`` and ``memory_free``
    (bytes, or "NOT_SUPPORTED" on unified-memory boards), ``driver`` and
    ``compute_capability``; ``memory_error`` when memory could not be read.
    """
    dev = Device("nvidia", norm_bus_id(answer.get("pci_bus_id")))
    dev.put("name", answer.get("name"), source)
    total, free = answer.get("memory_total"), answer.get("memory_free")
    if total == NOT_SUPPORTED:
        dev.unified_reason = f"{source} memory {NOT_SUPPORTED}"
    elif isinstance(total, int):
        dev.put("memory_total", total, source)
        if isinstance(free, int):
            dev.put("memory_free", free, source)
    dev.put("driver", answer.get("driver"), source)
    dev.put("compute_capability", answer.get("compute_capability"), source)
    return dev


def cuda_version(encoded):
    """NVML's CUDA version number (12080) as "12.8"; None for anything else."""
    if isinstance(encoded, bool) or not isinstance(encoded, int) or not 1000 <= encoded < 100000:
        return None
    return f"{encoded // 1000}.{encoded % 1000 // 10}"


# Patterns as text, compiled by re on first use: for --check's start-up.
_SMI_CUDA = r"CUDA Version\s*:\s*(\d+)\.(\d+)"


def parse_smi_cuda_version(text):
    """"11.7" from nvidia-smi's header (``... Driver Version: 515.48.07  CUDA Version: 11.7``)."""
    m = re.search(_SMI_CUDA, text or "")
    return f"{int(m.group(1))}.{int(m.group(2))}" if m else None


def _nvidia_from_nvml(ctx):
    r = ctx.probe.nvml(NVML_TIMEOUT)
    if not r.get("devices"):
        err = r.get("error")
        status = "timeout" if err and "timed out" in err else "unavailable"
        ctx.note("nvml", status, err or "no devices")
        return []
    devs = []
    for d in r["devices"]:
        if not isinstance(d, dict) or d.get("error"):
            ctx.note("nvml", "failed", f"device {d.get('index')}: {d.get('error')}")
            continue
        dev = nvidia_device(d, "nvml")
        dev.put("cuda_driver_version", cuda_version(r.get("cuda_driver_version")),
                "nvml nvmlSystemGetCudaDriverVersion")
        if d.get("memory_error"):
            ctx.note("nvml", "failed", f"{dev.name}: memory: {d['memory_error']}")
        devs.append(dev)
    ctx.note("nvml", "ok", f"{len(devs)} device(s)")
    return devs


def _smi_value(v):
    v = v.strip()
    if not v or v.startswith("[") or v.upper() in ("N/A", "NOT SUPPORTED"):
        return None
    return v


def parse_nvidia_smi(text, with_compute_cap=True):
    """Rows of `nvidia-smi --query-gpu=... --format=csv,noheader,nounits`, shaped as NVML answers.

    Tolerates warning lines, blank lines, "[N/A]"-style values and commas inside names.
    Memory is MiB in the output, bytes here; a total of "[N/A]" or "[Not Supported]" is
    NVML's NOT_SUPPORTED (unified-memory boards answer so).
    """
    tail = 5 if with_compute_cap else 4
    rows = []
    for line in (text or "").splitlines():
        raw = line.split(",")
        parts = [p.strip() for p in raw]
        if len(parts) < 2 + tail or not parts[0].isdigit():
            continue
        name = ",".join(raw[1:len(raw) - tail]).strip() or None
        bus, total, free, driver = parts[len(parts) - tail:len(parts) - tail + 4]
        cc = parts[-1] if with_compute_cap else None

        def mib(v):
            v2 = _smi_value(v)
            try:
                return int(float(v2) * _MIB) if v2 is not None else None
            except (ValueError, OverflowError):
                return None

        unsupported = total.lower() in ("[n/a]", "[not supported]")
        rows.append({
            "index": int(parts[0]),
            "name": _smi_value(name or ""),
            "pci_bus_id": norm_bus_id(bus),
            "memory_total": NOT_SUPPORTED if unsupported else mib(total),
            "memory_free": NOT_SUPPORTED if unsupported else mib(free),
            "driver": _smi_value(driver),
            "compute_capability": _smi_value(cc) if cc is not None else None,
        })
    return rows


def _nvidia_from_smi(ctx, system, wsl):
    candidates = ["nvidia-smi"]
    if wsl:
        candidates.append(WSL_SMI)  # WSL keeps it off PATH
    elif system == "Windows":
        candidates.append(WIN_SMI_OLD)
    last = ("unavailable", f"{' or '.join(candidates)}: not found")
    for exe in candidates:
        r = ctx.run([exe, f"--query-gpu={SMI_FIELDS}", "--format=csv,noheader,nounits"],
                    SMI_TIMEOUT)
        with_cc = True
        if r["returncode"] not in (None, 0):
            # Drivers before compute_cap existed refuse the whole query.
            r2 = ctx.run([exe, f"--query-gpu={SMI_FIELDS_OLD}", "--format=csv,noheader,nounits"],
                         SMI_TIMEOUT)
            if r2["returncode"] == 0:
                r, with_cc = r2, False
        if r["returncode"] is None:
            if "timed out" in r["stderr"]:
                # A hung driver hangs every copy of the tool; don't wait twice.
                ctx.note("nvidia-smi", "timeout", f"{exe}: {r['stderr']}")
                return []
            continue
        if r["returncode"] != 0:
            msg = (r["stderr"] or r["stdout"]).strip().splitlines()
            last = ("failed", f"{exe}: exit {r['returncode']}" + (f": {msg[0]}" if msg else ""))
            continue
        devs = [nvidia_device(row, "nvidia-smi") for row in parse_nvidia_smi(r["stdout"], with_cc)]
        if devs:
            # The query has no field for it: the header of the plain table says it.
            header = ctx.run([exe], SMI_TIMEOUT)
            cuda = parse_smi_cuda_version(header["stdout"]) if header["returncode"] == 0 else None
            for dev in devs:
                dev.put("cuda_driver_version", cuda, "nvidia-smi header")
        detail = f"{exe}: {len(devs)} device(s)" + ("" if with_cc else " (driver predates compute_cap)")
        ctx.note("nvidia-smi", "ok", detail)
        return devs
    ctx.note("nvidia-smi", *last)
    return []


def _nvml_worth_asking(ctx, system, wsl):
    """Skip loading NVML where no NVIDIA driver can be there; the binding costs ~30 ms."""
    if system == "Darwin":
        return False
    if system == "Linux" and not wsl and ctx.read("/proc/driver/nvidia/version") is None:
        ctx.note("nvml", "unavailable", "NVIDIA kernel driver not loaded")
        return False
    return True


# --- Jetson: an integrated GPU that neither NVML nor nvidia-smi reports (JetPack 5) ------

JETSON_MODEL = "/proc/device-tree/model"
JETSON_COMPATIBLE = "/proc/device-tree/compatible"  # NUL-separated; the SoC last (tegra234)
TEGRA_RELEASE = "/etc/nv_tegra_release"
_TEGRA = r"#\s*R(\d+)\s*\(release\),\s*REVISION:\s*([0-9.]+)"


def parse_tegra_release(text):
    """(35, "35.4.1") from ``# R35 (release), REVISION: 4.1, GCID: ...``; None otherwise."""
    m = re.search(_TEGRA, text or "")
    if not m:
        return None
    return int(m.group(1)), f"{m.group(1)}.{m.group(2).strip('.')}"


def jetson_facts(model, release, support, compatible=None):
    """The compute capability and the CUDA of its L4T release, from the support table.

    The compute capability comes from the module's name, else from the SoC the device
    tree's compatible list names (an AGX Xavier's model reads only "Jetson-AGX"), else
    from an L4T release that runs on one SoC alone."""
    jetson = support["cuda"]["jetson"]
    cc = next((row["cc"] for row in jetson["socs"] if row["match"].lower() in model.lower()),
              None)
    if cc is None and compatible:
        cc = next((row["cc"] for row in jetson.get("tegra", ()) if row["soc"] in compatible),
                  None)
    if cc is None and release:
        cc = next((row["cc"] for row in jetson["l4t_cuda"]
                   if row["release"] == release[0] and row.get("cc")), None)
    cuda = None
    if release:
        have = tuple(int(p) for p in release[1].split(".") if p.isdigit())
        for row in jetson["l4t_cuda"]:  # the last row the release reaches (R36.4: JetPack 6.1)
            since = tuple(int(p) for p in str(row.get("since") or row["release"]).split("."))
            if row["release"] == release[0] and have >= since:
                cuda = row["cuda"]
    return cc, cuda


def _jetson(ctx):
    """The Jetson module's GPU, from the device tree and L4T's release file, or None."""
    model = (ctx.read(JETSON_MODEL) or "").strip("\x00\n ")
    release = parse_tegra_release(ctx.read(TEGRA_RELEASE))
    if not model.startswith("NVIDIA") and release is None:
        return None
    if release is None and "jetson" not in model.lower() and not any(
            soc in model for soc in ("Orin", "Xavier", "TX1", "TX2", "Nano")):
        return None  # an NVIDIA board that is no Jetson (a DGX's BMC, say)
    from ..plan import gpu_support as engine_support

    compatible = (ctx.read(JETSON_COMPATIBLE) or "").replace("\x00", " ")
    cc, cuda = jetson_facts(model, release, engine_support.load(), compatible)
    dev = Device("nvidia")
    dev.put("name", model or "NVIDIA Jetson", "device tree model")
    dev.unified_reason = "Jetson: the GPU shares the module's RAM"
    dev.put("driver", f"L4T R{release[1]}" if release else None, "nv_tegra_release")
    dev.put("compute_capability", cc, "Jetson SoC (device tree model)")
    dev.put("cuda_driver_version", cuda, "L4T release's CUDA (nv_tegra_release)")
    ctx.note("jetson", "ok", f"{dev.name}" + (f", L4T R{release[1]}" if release else ""))
    return dev


# --- Linux sysfs: DRM cards, AMD KFD topology ----------------------------------------

def _lspci_name(ctx, bus):
    if ctx.lspci_missing:
        return None
    r = ctx.run(["lspci", "-mm", "-D", "-s", bus], LSPCI_TIMEOUT)
    if r["returncode"] != 0:
        ctx.lspci_missing = True
        why = (r["stderr"].strip().splitlines() or [f"exit {r['returncode']}"])[0]
        ctx.note("lspci", "unavailable" if r["returncode"] is None else "failed",
                 f"lspci: {why}; GPUs are named by their PCI ids")
        return None
    import shlex

    for line in r["stdout"].splitlines():
        try:
            fields = shlex.split(line)
        except ValueError:
            continue
        if len(fields) >= 4 and norm_bus_id(fields[0]) == bus:
            return fields[3] or None
    return None


def _from_drm(ctx, table):
    base = "/sys/class/drm"
    names = ctx.list(base)
    if names is None:
        ctx.note("sysfs-drm", "unavailable", f"no {base}")
        return
    cards = sorted((n for n in names if re.fullmatch(r"card\d+", n)), key=lambda n: int(n[4:]))
    seen = 0
    for card in cards:
        dev_dir = f"{base}/{card}/device"
        ue = _kv(ctx.read(f"{dev_dir}/uevent"), "=")
        bus = norm_bus_id(ue.get("PCI_SLOT_NAME"))
        vid, _, did = (ue.get("PCI_ID") or "").partition(":")
        vendor = _PCI_VENDORS.get(_num("0x" + vid) if vid else None)
        if bus is None or vendor is None:
            continue  # platform devices, BMC and virtual display adapters
        seen += 1
        dev = table.get(bus)
        if dev is None:
            dev = table[bus] = Device(vendor, bus)
        dev.pci_device_id = _num("0x" + did) if did else None
        if dev.pci_device_id is not None:
            dev.id_source = "sysfs uevent PCI_ID"
        dev.put("kernel_driver", ue.get("DRIVER"), "sysfs")
        if vendor == "amd":
            total = _num(ctx.read(f"{dev_dir}/mem_info_vram_total"))
            used = _num(ctx.read(f"{dev_dir}/mem_info_vram_used"))
            dev.put("memory_total", total, "sysfs mem_info_vram_total")
            if total is not None and used is not None:
                dev.put("memory_free", max(total - used, 0), "sysfs mem_info_vram_used")
            product = (ctx.read(f"{dev_dir}/product_name") or "").strip()
            dev.put("name", product or None, "sysfs product_name")
        elif vendor == "intel":
            _intel_vram(ctx, dev, f"{base}/{card}", dev_dir)
        label = {"amd": "AMD", "intel": "Intel", "nvidia": "NVIDIA"}[vendor]
        if dev.name is None:
            name = _lspci_name(ctx, bus)
            dev.put("name", f"{label} {name}" if name else None, "lspci")
        dev.put("name", f"{label} GPU [{vid.lower()}:{did.lower()}]", "sysfs PCI id")
    ctx.note("sysfs-drm", "ok", f"{seen} GPU(s)")


def _intel_vram(ctx, dev, card_dir, dev_dir):
    # xe: one VRAM figure per tile; i915 backports: lmem files on the card.
    total = 0
    for tile in range(4):
        v = _num(ctx.read(f"{dev_dir}/tile{tile}/physical_vram_size_bytes"))
        if v is None:
            break
        total += v
    if total:
        dev.put("memory_total", total, "sysfs tile physical_vram_size_bytes")
        return
    lmem = _num(ctx.read(f"{card_dir}/lmem_total_bytes"))
    if lmem:
        dev.put("memory_total", lmem, "sysfs lmem_total_bytes")
        dev.put("memory_free", _num(ctx.read(f"{card_dir}/lmem_avail_bytes")),
                "sysfs lmem_avail_bytes")


def gfx_target(version):
    """KFD's gfx_target_version (e.g. 110000, 90010) as an LLVM target name (gfx1100, gfx90a)."""
    v = _num(version)
    if not v:
        return None
    major, minor, step = v // 10000, (v // 100) % 100, v % 100
    return f"gfx{major}{minor:x}{step:x}"


KFD_NODE = "/dev/kfd"


def _from_kfd(ctx, table):
    root = "/sys/class/kfd/kfd/topology/nodes"
    nodes = ctx.list(root)
    if nodes is None:
        ctx.note("kfd", "unavailable", "no KFD topology (amdgpu compute not loaded)")
        return
    found = 0
    for node in sorted((n for n in nodes if n.isdigit()), key=int):
        props = {k: _num(v, 0) for k, v in _kv(ctx.read(f"{root}/{node}/properties")).items()}
        if not props.get("simd_count"):
            continue  # a CPU node
        loc = props.get("location_id", 0)
        bus = f"{props.get('domain', 0):04x}:{(loc >> 8) & 0xFF:02x}:{(loc >> 3) & 0x1F:02x}.{loc & 7}"
        dev = table.get(bus)
        if dev is None:
            dev = table[bus] = Device("amd", bus)
            dev.put("name", f"AMD GPU [KFD node {node}]", "kfd")
        dev.kfd = True
        found += 1
        if dev.pci_device_id is None and props.get("device_id"):
            dev.pci_device_id, dev.id_source = props["device_id"], "kfd device_id"
        dev.gfx_target = gfx_target(props.get("gfx_target_version"))
        dev.put("compute_capability", dev.gfx_target, "kfd gfx_target_version")
        if props.get("cpu_cores_count"):
            dev.apu_reason = "kfd node has CPU cores"
        fb = 0
        for bank in sorted(b for b in ctx.list(f"{root}/{node}/mem_banks") or []
                           if b.isdigit()):
            bp = {k: _num(v, 0) for k, v in
                  _kv(ctx.read(f"{root}/{node}/mem_banks/{bank}/properties")).items()}
            if bp.get("heap_type") in (1, 2):  # frame buffer, public or private
                fb += bp.get("size_in_bytes", 0)
        if fb:
            dev.put("memory_total", fb, "kfd mem_banks")
    if found and ctx.exists(KFD_NODE) is False:
        # amdgpu's compute interface is loaded but not reachable here (a container the
        # device was not passed into): ROCm cannot run, whatever the topology says.
        for dev in table.values():
            dev.kfd = False
        ctx.note("kfd", "unavailable", f"{found} GPU node(s) in the topology, but no {KFD_NODE}: "
                                       "ROCm cannot run on them here")
        return
    ctx.note("kfd", "ok", f"{found} GPU node(s)")


# --- Windows registry -----------------------------------------------------------------

def _from_registry(ctx, table, extra, have_nvidia):
    found = 0
    for i in range(WIN_MAX_ADAPTERS):
        key = f"{WIN_DISPLAY_CLASS}\\{i:04d}"
        vals = ctx.probe.registry(key, WIN_ADAPTER_VALUES)
        if not vals:
            continue
        m = re.search(r"ven_([0-9a-f]{4})", str(vals.get("MatchingDeviceId", "")), re.I)
        vendor = _PCI_VENDORS.get(int(m.group(1), 16)) if m else None
        if vendor is None:
            provider = str(vals.get("ProviderName", "")).lower()
            vendor = next((v for k, v in (("nvidia", "nvidia"), ("advanced micro", "amd"),
                                          ("amd", "amd"), ("intel", "intel")) if k in provider), None)
        if vendor is None:
            continue  # basic display, remote and virtual adapters
        if vendor == "nvidia" and have_nvidia:
            # NVML/nvidia-smi already describe NVIDIA cards, with bus ids the class key lacks.
            continue
        found += 1
        dev = Device(vendor)
        dm = re.search(r"dev_([0-9a-f]{4})", str(vals.get("MatchingDeviceId", "")), re.I)
        dev.pci_device_id = int(dm.group(1), 16) if dm else None
        dev.id_source = "registry MatchingDeviceId" if dm else None
        dev.put("name", vals.get("DriverDesc"), "registry DriverDesc")
        # The 64-bit size; AdapterRAM (and HardwareInformation.MemorySize) stop at 4 GiB.
        q = vals.get("HardwareInformation.qwMemorySize")
        dev.put("memory_total", q if isinstance(q, int) and q > 0 else None,
                "registry HardwareInformation.qwMemorySize")
        dev.put("driver", vals.get("DriverVersion"), "registry DriverVersion")
        extra.append(dev)
    ctx.note("registry", "ok" if found else "unavailable", f"{found} display adapter(s)")


# --- Apple ----------------------------------------------------------------------------

def metal_working_set(memsize, wired_limit_mb):
    """Bytes the Metal GPU may wire on Apple Silicon, and where the figure came from.

    `iogpu.wired_limit_mb` (MiB; 0 = default) overrides the default. The default,
    Metal's recommendedMaxWorkingSetSize, is not documented by Apple; the figures
    commonly reported by llama.cpp and MLX users are about 2/3 of RAM on Macs with up to
    36 GB and 3/4 above.
    """
    if wired_limit_mb and wired_limit_mb > 0:
        return min(wired_limit_mb * _MIB, memsize), "sysctl iogpu.wired_limit_mb"
    share = (2, 3) if memsize <= 36 * _GIB else (3, 4)
    return (memsize * share[0] // share[1],
            f"default Metal working set ({share[0]}/{share[1]} of hw.memsize)")


def _from_system_profiler(ctx, extra):
    """An Intel Mac's GPUs; Metal runs on each, but only a discrete card has memory of its own."""
    from . import mac_displays as _mac_displays

    argv = ["system_profiler", "SPDisplaysDataType", "-json"]
    r = ctx.run(argv, PROFILER_TIMEOUT)
    if r["returncode"] != 0:
        why = r["stderr"].strip().splitlines()[:1] or [f"exit {r['returncode']}"]
        status = "failed" if r["returncode"] is not None else (
            "timeout" if "timed out" in r["stderr"] else "unavailable")
        ctx.note("system_profiler", status, f"{argv[0]}: {why[0]}")
        return
    try:
        gpus = _mac_displays.parse(r["stdout"])
    except ValueError as e:
        ctx.note("system_profiler", "failed", f"{argv[0]}: unreadable output ({e})")
        return
    for gpu in gpus:
        dev = Device(gpu["vendor"] or "unknown")
        dev.put("name", gpu["name"], "system_profiler sppci_model")
        if not gpu["builtin"] and gpu["vram"] and gpu["vendor"] in ("amd", "nvidia"):
            dev.put("kind", "discrete", "system_profiler: PCIe GPU with its own VRAM")
            dev.put("memory_total", gpu["vram"], "system_profiler spdisplays_vram")
        else:
            dev.put("kind", "integrated", "system_profiler: built-in GPU without VRAM of its own")
            dev.put("memory_total", gpu["shared"],
                    "system_profiler shared memory (Dynamic, Max), not VRAM")
        dev.put("backend", "metal", "macOS")
        extra.append(dev)
    ctx.note("system_profiler", "ok", f"{argv[0]}: {len(gpus)} GPU(s)")


def _from_apple(ctx, extra):
    if not ctx.apple_silicon:
        _from_system_profiler(ctx, extra)
        return
    from .probe import plausible_size

    memsize = _num(ctx.sysctl("hw.memsize"))
    if not memsize or not plausible_size(memsize):
        ctx.note("apple-gpu", "failed", "hw.memsize unknown" if not memsize else
                 f"hw.memsize of {memsize} bytes is no machine's")
        return
    limit, source = metal_working_set(memsize, _num(ctx.sysctl("iogpu.wired_limit_mb"), 0))
    brand = ctx.sysctl("machdep.cpu.brand_string") or ""
    dev = Device("apple")
    dev.put("name", f"{brand} GPU" if brand.startswith("Apple") else "Apple GPU",
            "sysctl machdep.cpu.brand_string")
    dev.put("kind", "unified", "Apple Silicon")
    dev.put("memory_total", limit, source)
    extra.append(dev)
    ctx.note("apple-gpu", "ok", source)


# --- classification and output --------------------------------------------------------

def _drop_implausible(ctx, dev):
    """A memory figure no GPU has (a driver bug, a corrupt file) counts as a failed probe."""
    from .probe import plausible_size

    for field in ("memory_total", "memory_free"):
        value = getattr(dev, field)
        if value is not None and not plausible_size(value):
            source = dev.source.pop(field, "?")
            setattr(dev, field, None)
            ctx.note("gpu", "failed", f"{dev.name or dev.vendor}: {source} reports {value} bytes "
                                      f"of {field.replace('_', ' ')}, which no GPU has")


def _classify(dev, ram_total, ram_available):
    if dev.vendor == "nvidia":
        if dev.unified_reason:
            dev.put("kind", "unified", dev.unified_reason)
            src = f"system RAM (unified memory: {dev.unified_reason})"
            dev.put("memory_total", ram_total, src)
            dev.put("memory_free", ram_available, src)
        else:
            dev.put("kind", "discrete", "vendor")
        dev.put("backend", "cuda", "vendor")
    elif dev.vendor == "amd":
        _classify_amd(dev)
        dev.put("backend", "rocm" if dev.kfd and dev.kind == "discrete" else "vulkan", "kfd")
    elif dev.vendor == "intel":
        did = dev.pci_device_id
        if did is not None and any(lo <= did <= hi for lo, hi in _INTEL_DGPU_IDS):
            dev.put("kind", "discrete", "PCI device id")
        elif re.search(_INTEL_DGPU_NAME, dev.name or "", re.I):
            dev.put("kind", "discrete", "name")
        elif dev.memory_total and dev.source.get("memory_total", "").startswith("sysfs"):
            dev.put("kind", "discrete", "has VRAM")
        else:
            dev.put("kind", "integrated", "not a known discrete part")
        dev.put("backend", "sycl" if dev.kind == "discrete" else "vulkan", "vendor")
    elif dev.vendor == "apple":
        dev.put("backend", "metal", "vendor")


def _classify_amd(dev):
    """Integrated or discrete, by the strongest signal there is; ``source`` says which."""
    from . import amd_parts as _amd_parts

    by_id = _amd_parts.by_pci_id(dev.pci_device_id)
    by_gfx = _amd_parts.by_gfx_target(dev.gfx_target)
    if by_id:
        dev.put("kind", "integrated", f"{by_id}, from {dev.id_source}" if dev.id_source else by_id)
    elif by_gfx:
        dev.put("kind", "integrated", by_gfx)
    elif dev.apu_reason:
        dev.put("kind", "integrated", dev.apu_reason)
    elif re.search(_AMD_APU_NAME, dev.name or "", re.I):
        dev.put("kind", "integrated", "name")
    elif dev.memory_total is not None and dev.memory_total < _CARVE_OUT:
        dev.put("kind", "integrated", "VRAM under 2 GiB is a carve-out")
    else:
        dev.put("kind", "discrete", "no integrated-part id, name or carve-out size")
    if dev.kind == "integrated" and "memory_total" in dev.source:
        # Shown, but it is system RAM the firmware set aside: never counted as VRAM.
        dev.source["memory_total"] += " (carve-out of system RAM)"


def _usable(dev):
    # Only memory of the device's own counts; an integrated GPU's share of RAM never does.
    return dev.kind in ("discrete", "unified") and bool(dev.memory_total)


def _out(dev):
    src = dict(dev.source)
    return {
        "name": dev.name,
        "vendor": dev.vendor,
        "kind": dev.kind,
        "memory_total_gb": _gb(dev.memory_total),
        "memory_free_gb": _gb(dev.memory_free),
        "pci_bus_id": dev.bus,
        "driver": dev.driver,
        "kernel_driver": dev.kernel_driver,
        "compute_capability": dev.compute_capability,
        "cuda_driver_version": dev.cuda_driver_version,
        "backend": dev.backend,
        "usable": _usable(dev),
        "source": {k: src[k] for k in Device.FIELDS if k in src and k != "backend"},
    }


def detect(ctx, system, wsl, ram_total, ram_available):
    """All GPUs as report entries, plus the summary of the best one for inference."""
    table = {}
    extra = []  # devices with no PCI bus id to join on

    nvidia = []
    if _nvml_worth_asking(ctx, system, wsl):
        nvidia = ctx.guard("nvml", lambda: _nvidia_from_nvml(ctx), [])
    if not nvidia and system != "Darwin":
        nvidia = ctx.guard("nvidia-smi", lambda: _nvidia_from_smi(ctx, system, wsl), [])
    if not nvidia and system == "Linux" and not wsl:
        jetson = ctx.guard("jetson", lambda: _jetson(ctx))
        nvidia = [jetson] if jetson else []
    elif system == "Linux" and not wsl and any(d.compute_capability is None for d in nvidia):
        # JetPack 6's nvidia-smi names the integrated GPU but gives no compute capability:
        # the device tree and the L4T release still do.
        jetson = ctx.guard("jetson", lambda: _jetson(ctx))
        for dev in nvidia if jetson else ():
            dev.put("compute_capability", jetson.compute_capability,
                    "Jetson SoC (device tree)")
            dev.put("cuda_driver_version", jetson.cuda_driver_version,
                    "L4T release's CUDA (nv_tegra_release)")
    for dev in nvidia:
        if dev.bus is None:
            extra.append(dev)
        elif dev.bus not in table:
            table[dev.bus] = dev
    if system == "Linux":
        def sysfs():
            ctx.guard("sysfs-drm", lambda: _from_drm(ctx, table))
            ctx.guard("kfd", lambda: _from_kfd(ctx, table))
        ctx.bounded("sysfs", sysfs, SYSFS_TIMEOUT)
    elif system == "Windows":
        ctx.guard("registry", lambda: _from_registry(ctx, table, extra, bool(nvidia)))
    elif system == "Darwin":
        ctx.guard("apple-gpu", lambda: _from_apple(ctx, extra))

    devices = sorted(table.values(), key=lambda d: d.bus) + extra
    for dev in devices:
        _drop_implausible(ctx, dev)
        _classify(dev, ram_total, ram_available)
    usable = [d for d in devices if _usable(d)]
    if usable:
        # The largest single device; a model is not split across GPUs by default.
        best = max(usable, key=lambda d: d.memory_total)
        summary = {"detected": True, "vram_gb": _gb(best.memory_total), "name": best.name,
                   "vendor": best.vendor, "backend": best.backend, "kind": best.kind,
                   "count": len(usable), "pci_bus_id": best.bus}
    else:
        summary = {"detected": False, "vram_gb": 0, "name": None, "vendor": None,
                   "backend": None, "kind": None, "count": 0, "pci_bus_id": None}
    return summary, [_out(d) for d in devices]
