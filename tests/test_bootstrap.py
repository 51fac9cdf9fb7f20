import pytest

from zorv_builder import bootstrap, settings
from zorv_builder.home import create


@pytest.fixture
def home(tmp_path, monkeypatch):
    path = tmp_path / "zhome"
    monkeypatch.setenv("ZORV_HOME", str(path))
    return path


def test_creates_the_layout_and_is_idempotent(home):
    assert bootstrap.run_bootstrap() == home
    for name in ("config", "models", "logs", "cache"):
        assert (home / name).is_dir()
    kept = home / "config" / "config.json"
    kept.write_text("{}")
    assert bootstrap.run_bootstrap() == home
    assert kept.read_text() == "{}"


def test_default_home_is_dot_zorv_under_the_user_home(tmp_path, monkeypatch):
    monkeypatch.delenv("ZORV_HOME", raising=False)
    monkeypatch.setenv("HOME", str(tmp_path))
    assert bootstrap.run_bootstrap() == tmp_path / ".zorv"
    assert (tmp_path / ".zorv" / "models").is_dir()


def test_relative_and_tilde_homes_become_absolute(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("ZORV_HOME", "rel")
    assert settings.zorv_home() == tmp_path / "rel"
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("ZORV_HOME", "~/z")
    assert settings.zorv_home() == tmp_path / "z"


def _home_is_a_file(tmp):
    (tmp / "h").write_text("")
    return tmp / "h", tmp / "h", "not a directory"


def _subdir_is_a_file(tmp):
    (tmp / "h").mkdir()
    (tmp / "h" / "logs").write_text("")
    return tmp / "h", tmp / "h" / "logs", "not a directory"


def _parent_is_a_file(tmp):
    (tmp / "p").write_text("")
    return tmp / "p" / "h", tmp / "p" / "h", "Not a directory"


@pytest.mark.parametrize("layout", [_home_is_a_file, _subdir_is_a_file, _parent_is_a_file])
def test_unusable_home_names_path_and_cause(tmp_path, monkeypatch, layout):
    home, named, cause = layout(tmp_path)
    monkeypatch.setenv("ZORV_HOME", str(home))
    with pytest.raises(create.BootstrapError) as err:
        bootstrap.run_bootstrap()
    assert str(named) in str(err.value)
    assert cause in str(err.value)
