"""Stand-ins for the native set-up module, for testing the command without it."""

import json

from support import NATIVE_PREFIX, SOURCE

NATIVE_FILE = SOURCE
NATIVE_FUNC = NATIVE_PREFIX + "run_autoset"


def raise_at_native_line(lineno: int, exc: BaseException):
    """Raise ``exc`` through a traceback entry shaped like the native module's."""
    code = compile("\n" * (lineno - 1) + "fail()\n", NATIVE_FILE, "exec")
    code = code.replace(co_name=NATIVE_FUNC)

    def fail():
        raise exc

    exec(code, {"fail": fail})


class FakeAutoset:
    """Records what the command hands over; ``outcome`` is returned or raised."""

    def __init__(self, outcome=True, model="tiny-model:1b", runtime="llama.cpp"):
        self.outcome, self.model, self.runtime = outcome, model, runtime
        self.calls = []

    def run_autoset(self, components):
        from zorv_builder.run import bridge

        run = bridge.current()  # the run the command made, as the sibling modules see it
        self.calls.append({"components": dict(components), "options": run and run.options})
        if callable(self.outcome):
            return self.outcome(components)
        if isinstance(self.outcome, BaseException):
            raise self.outcome
        return self.outcome

    def recommend_model(self, hw):
        return self.model

    def determine_default_runtime(self, hw):
        return self.runtime


class FakeHardware:
    def __init__(self, report=None, noise=None):
        self.report = report if report is not None else {
            "gpu": {"detected": False}, "gpus": [], "ram": {"total_gb": 32.0, "available_gb": 20.0},
            "cpu": {"name": "Test CPU"}, "os": {"system": "Linux"}}
        self.noise = noise
        self.calls = []

    def detect(self, **kwargs):
        self.calls.append({k: v for k, v in kwargs.items() if v and k != "home"})  # what was asked
        if self.noise:
            print(self.noise)  # a probe that chats on standard output
        return self.report

    detect_all = detect


def python_driver(components):
    """The set-up's order of calls, written in Python, over the real sibling modules."""
    from zorv_builder import bootstrap, installer, reporter
    from zorv_builder.install import table

    reporter.print_header()
    reporter.print_step("Based on hardware, recommended model: tiny-model:1b")
    if not installer.check_python_version():
        reporter.print_error("Python >= 3.9 required.")
        return False
    installer.ensure_base_tools()
    home = bootstrap.run_bootstrap()
    for name in table.NAMES:
        if components.get("all") or components.get(name):
            installer.install_component(name)
    config = home / "config"
    config.mkdir(parents=True, exist_ok=True)
    (config / "config.json").write_text(json.dumps({"mode": "engine"}))
    reporter.print_autoset_summary("engine", "llama.cpp")
    return True
