"""The reporter and the native set-up agree on what the summary shows."""

import types
from pathlib import Path

import pytest
import runs

from zorv_builder import hardware, reporter
from zorv_builder.ui import report

FIXTURES = Path(__file__).parent / "fixtures" / "hw"


@pytest.mark.parametrize("case", ["nvidia_nvml", "amd_integrated", "apple_silicon_default"])
def test_summary_names_the_model_of_the_native_recommendation_step(autoset, case, capsys, tmp_path):
    # The summary takes the tier from the run, which asks the native rule itself: the same
    # text as the native step printed, without reading it back out of the step.
    hw = hardware.detect_all(replay=FIXTURES / case)
    autoset.hardware = types.SimpleNamespace(detect_all=lambda: hw)
    autoset.installer = types.SimpleNamespace(check_python_version=lambda: True,
                                              ensure_base_tools=lambda: None,
                                              install_component=lambda name: None)
    autoset.bootstrap = types.SimpleNamespace(run_bootstrap=lambda: tmp_path)
    (tmp_path / "config").mkdir()
    with runs.make_run(tmp_path, hw=hw, autoset=autoset) as run:
        assert autoset.run_autoset({}) is True
    out = capsys.readouterr().out
    tier = autoset.recommend_model(hw)
    assert f"==> Based on hardware, recommended model: {tier}" in out
    # The summary names the tier's model the table stars first (what --download gets), or
    # the tier's text where none of its models fits.
    from zorv_builder.plan import fit

    first = fit.next_pick(run.plan())
    named = report._short(first["name"]) if first else tier
    assert any(line.startswith("| Recommended model") and named in line for line in out.splitlines())
