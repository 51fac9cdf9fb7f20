"""The native set-up's installer: ``check_python_version()``, ``ensure_base_tools()``,
``install_component(name)``.

An adapter. The native set-up calls these without the run's facts; they take them
from the current run (``run.bridge``) and hand them to ``install/pip.py``, which does
the work, then note on the run what was installed. Outside a run (library use) the
home is ``settings.zorv_home()`` and the dry-run option ``$ZORV_DRY_RUN``.
"""

from __future__ import annotations

from .install import pip as _pip
from .install.pip import InstallError, check_python_version
from .run import bridge

__all__ = ["InstallError", "check_python_version", "ensure_base_tools", "install_component"]


def _out():
    from .ui import report

    return report


def ensure_base_tools(*, python=None, log_dir=None, components=None) -> list[str]:
    """The base tools the selected components need (default: the current run's selection)."""
    run = bridge.current()
    if components is None:
        components = run.options.components if run is not None else ()
    return _pip.ensure_base_tools(
        out=_out(), home=bridge.home(), components=components, dry_run=bridge.dry_run(),
        python=python, log_dir=log_dir,
        isolation_off=run.options.no_build_isolation if run is not None else None)


def install_component(name, *, python=None, requires=None, log_dir=None) -> list[str]:
    """Install component ``name`` into this interpreter (or ``python``); its requirements."""
    run = bridge.current()
    dry = bridge.dry_run()
    ours = run is not None and python is None  # the run's own interpreter: noted on the run

    def engine_facts():
        if run is None:
            return {"look": not dry}
        known = {"hw": run.hardware(), "cmake_args": run.options.cmake_args}
        if python is None:
            return {**known, "bindings": run.bindings(), "here": not dry}
        return {**known, "look": not dry}

    requirements, installed = _pip.install_component(
        name, out=_out(), home=bridge.home(), dry_run=dry, python=python, requires=requires,
        log_dir=log_dir, engine_facts=engine_facts,
        built=run.engine_built if ours else None, hw=run.hardware() if run else None,
        changed=run.installs_changed if run is not None else None)
    if installed and run is not None:
        from .install import venvs

        if python is None or requires is None and venvs.is_env_component(name):
            run.component_installed(name)
    return requirements
