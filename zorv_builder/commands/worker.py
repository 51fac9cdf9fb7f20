"""``zorv-autoset --worker``: this machine lends its memory to a model served from another.

The worker is llama.cpp's own RPC server (ggml-rpc), hosted by the engine the set-up
installed (``rpc_child worker``, a child process): no separate program to build, no
transport of ours. The command says first that the worker has no authentication, then
what the main machine needs (the address, the devices, the memory the worker gives,
engine and protocol versions), and supervises the child: a child that ends by itself
(the engine aborts on a malformed request) is said in one line and started again, a
client that drops is the server's own business, Ctrl-C stops it. It listens on
127.0.0.1 unless ``--listen`` names another address.
"""

from __future__ import annotations

import os
import sys
import time

from . import exit_status

RESTARTS = 5  # a child that keeps dying this many times in a row is not restarted again
STEADY = 30.0  # seconds a child must run for its restarts to count from zero again
START_WAIT = 20.0  # seconds for the child to say its devices and start listening


def gives(total, available, ram_gb=None) -> tuple:
    """(bytes of RAM the worker gives, the total it gives them out of, how): the RAM less
    the plan's fixed headroom for the system; ``ram_gb`` plans for that much RAM instead."""
    from ..plan import fit

    report = {"ram": {"total_gb": total / fit.GB,
                      "available_gb": None if available is None else available / fit.GB}}
    cpu = fit.budgets(report, ram_gb=ram_gb)["cpu"]
    how = (f"{cpu['total'] / fit.GB:g} GB less {cpu['headroom'] / fit.GB:g} GB kept for the "
           "system")
    return cpu["budget"], int(cpu["total"]), how + ", the plan's rule"


def warning_lines(host: str, port: int, listen_given: bool) -> list:
    first = [f"This worker has no authentication and no encryption: whoever reaches "
             f"{host}:{port} can use it, send it work and read what it is sent."]
    if not listen_given:
        first.append(f"It listens on {host} only, where any user of this machine can reach "
                     "it; other machines reach it through an SSH tunnel "
                     f"(ssh -N -L {port}:127.0.0.1:{port} this-machine, run on the main machine).")
    else:
        first.append(f"It listens on {host}, so other machines can reach it. llama.cpp warns "
                     "that its RPC server must never be exposed on an open network: keep it on "
                     "a private network or behind an SSH tunnel, with a firewall that admits "
                     "only the main machine to this port.")
    return first


def device_line(dev: dict, how: str = "") -> str:
    from ..plan import fit

    gb = fit.GB
    text = f"{dev['name']} ({dev.get('description') or dev.get('type')})"
    if dev.get("type") == "cpu":
        return (f"{text}: gives {dev['free_bytes'] / gb:.1f} GB of RAM"
                + (f" ({how})" if how else "")
                + ("" if dev.get("limited", True) else
                   "; the engine reports all of its RAM instead"))
    return f"{text}: {dev['free_bytes'] / gb:.1f} GB free of {dev['total_bytes'] / gb:.1f} GB"


def _read_devices(log, proc, deadline):
    import json

    while time.monotonic() < deadline:
        try:
            with open(log, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError:
            text = ""
        for line in text.splitlines():
            if line.startswith("{"):
                try:
                    doc = json.loads(line)
                except ValueError:
                    continue
                if "Starting RPC server" in text or proc.poll() is not None:
                    return doc, text
        if proc.poll() is not None:
            return None, text
        time.sleep(0.05)
    return None, ""


def _start_child(python, endpoint, give, threads, log):
    from ..install import rpc
    from ..proc import children

    with open(log, "ab") as f:
        return children.popen(rpc.child_argv(python, "worker", endpoint, "--give-ram", str(give[0]),
                                             "--ram-total", str(give[1]),
                                             "--threads", str(threads)),
                              stdout=f, stderr=f)


def command(*, home, port=None, listen=None, ram_gb=None, python=None, out=None,
            memory=None, threads=None) -> int:
    """Serve as a worker until Ctrl-C; the exit status.

    home: the zorv home (the worker's log); port: the port (default 50052); listen: the
    address to listen on (default 127.0.0.1); ram_gb: plan for this much RAM; python: the
    interpreter with the engine; memory: (total, available) bytes instead of this
    machine's; threads: the engine's threads (default: the physical cores).
    """
    from ..install import rpc, serve
    from ..proc import children
    from ..ui.text import visible

    out = out or sys.stdout

    def say(text):
        print(visible(text), file=out, flush=True)

    engine = rpc.engine_rpc()
    if engine["problem"]:
        say(f"cannot serve as a worker: {engine['problem']}")
        return 3
    host = listen or serve.HOST
    port = port or rpc.default_port()
    for line in warning_lines(host, port, listen is not None):
        say(line)
    if not serve.port_free(port, host):
        say(f"cannot serve as a worker: {host}:{port} is in use or cannot be listened on "
            "(choose another with --port N)")
        return 3
    if memory is None:
        import psutil

        vm = psutil.virtual_memory()
        memory = (vm.total, vm.available)
    give = gives(*memory, ram_gb=ram_gb)
    if threads is None:
        import psutil

        threads = psutil.cpu_count(logical=False) or os.cpu_count() or 1
    endpoint = f"{host}:{port}"
    logs = os.path.join(os.fspath(home), "logs")
    os.makedirs(logs, exist_ok=True)
    log = os.path.join(logs, f"worker-{port}.log")
    with open(log, "w", encoding="utf-8"):
        pass
    proc = _start_child(python, endpoint, give, threads, log)
    try:
        doc, text = _read_devices(log, proc, time.monotonic() + START_WAIT)
        if doc is None or proc.poll() is not None:
            tail = [ln for ln in text.splitlines() if ln.strip() and not ln.startswith("{")]
            say(f"the worker did not start: {tail[-1] if tail else 'no answer from the engine'} "
                f"(log: {log})")
            return 3
        say(f"worker listening on {endpoint}")
        for dev in doc.get("devices") or ():
            say("  device " + device_line(dev, give[2]))
        say(f"  engine: llama-cpp-python {engine['version'] or '(version unknown)'}, "
            f"RPC protocol {engine['protocol'] or '(version not installed with it)'}")
        say(f"on the main machine: zorv-autoset --serve --with {endpoint}")
        say("Ctrl-C stops the worker")
        failures, since = 0, time.monotonic()
        while True:
            status = proc.poll()
            if status is None:
                if failures and time.monotonic() - since > STEADY:
                    failures = 0
                time.sleep(0.2)
                continue
            children.done(proc)
            failures += 1
            if failures > RESTARTS:
                say(f"the worker's engine stopped {failures} times in a row; giving up (log: {log})")
                return 3
            say(f"the worker's engine stopped (status {status}, a client's request it could "
                f"not handle); starting it again on {endpoint}")
            proc, since = _start_child(python, endpoint, give, threads, log), time.monotonic()
    except KeyboardInterrupt as exc:
        children.stop(proc)
        from ..proc import signals as _signals

        if _signals.signum_of(exc) != _signals.SIGINT:
            raise
        _signals.forget_unhandled()
        say("worker stopped")
        return 0
    finally:
        children.stop(proc)


def usage_problem(args):
    """What is wrong with ``--worker``, ``--listen`` or ``--with`` on this command line."""
    from ..install import rpc

    if (getattr(args, "listen", None) is not None or getattr(args, "threads", None) is not None) \
            and not args.worker:
        return "--listen and --threads go with --worker"
    if args.worker:
        others = [name for name in ("check", "verify", "serve", "download", "json", "dry_run",
                                    "all", "no_browser")
                  if getattr(args, name, False)]
        if others or args.model or args.capture or args.replay or getattr(args, "workers", None) \
                or args.vram is not None or args.context is not None or _any_component(args):
            return "--worker runs alone (with --port, --listen, --ram and --home)"
        if args.listen is not None and not args.listen.strip():
            return "--listen needs an address"
    workers = getattr(args, "workers", None)
    if workers is not None:
        try:
            rpc.parse_endpoints(workers)
        except ValueError as exc:
            return str(exc)
    return None


def _any_component(args) -> bool:
    from ..install import table

    return any(getattr(args, name, False) for name in table.NAMES)


def run(run) -> int:
    """The command for the run's options."""
    options = run.options
    status = command(home=options.home, port=options.port, listen=options.listen,
                     ram_gb=options.ram, python=options.python, threads=options.threads)
    if status:  # its line is said
        run.failed(status)
    return exit_status(run)
