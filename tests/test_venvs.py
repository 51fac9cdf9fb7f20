"""Components in environments of their own: interpreter choice, the bin folder, isolation, repair."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from helpers_wheels import build_wheel

from zorv_builder.install import pip, venvs
from zorv_builder.ui import report


@pytest.mark.parametrize("version, spec, fits", [
    ((3, 11), ">=3.11,<3.13", True),
    ((3, 12), ">=3.11,<3.13.0a1", True),  # as Open WebUI writes it
    ((3, 13), ">=3.11,<3.13.0a1", False),
    ((3, 10), ">=3.11,<3.13", False),
    ((3, 11), None, True),
    ((3, 11), "!=3.11", False),
    ((3, 9), ">3.8, <=3.9", True),
])
def test_python_fits_the_components_specifier(version, spec, fits):
    assert venvs.python_fits(version, spec) is fits


def test_an_unreadable_specifier_is_said():
    with pytest.raises(ValueError, match="~=3.11"):
        venvs.python_fits((3, 11), "~=3.11")


def test_the_first_fitting_interpreter_is_chosen():
    found = [("/a/python3", (3, 13)), ("/b/python3.12", None), ("/c/python3.12", (3, 12)),
             ("/d/python3.11", (3, 11))]
    assert venvs.choose_python(">=3.11,<3.13", found) == "/c/python3.12"
    assert venvs.choose_python(">=3.14", found) is None


def test_the_component_table_and_the_environments_agree():
    from zorv_builder.install import table

    for component in table.COMPONENTS:
        expected = f"{venvs.VENVS_DIR}/{component.name}" if venvs.is_env_component(component.name) else None
        assert component.environment == expected, component


def test_the_shipped_components_name_what_they_need():
    gui, air = venvs.specs()["gui"], venvs.specs()["air"]
    assert gui["requires_python"] == ">=3.11,<3.13" and gui["programs"] == ["open-webui"]
    assert venvs.python_fits(sys.version_info[:2], gui["requires_python"])  # this one serves
    for spec in (gui, air):
        said = venvs.said_before("x", spec)
        assert all(f"{spec['measured'][k]:g}" in said for k in ("download_gb", "disk_gb", "minutes"))


@pytest.mark.parametrize("shell, system, says", [
    ("/bin/bash", "posix",
     "add it for bash: printf '%s\\n' 'export PATH=/h/.zorv/bin:\"$PATH\"' >> ~/.bashrc"),
    ("/usr/bin/zsh", "posix",
     "add it for zsh: printf '%s\\n' 'export PATH=/h/.zorv/bin:\"$PATH\"' >> ~/.zshrc"),
    ("/usr/bin/fish", "posix", "add it in fish: fish_add_path /h/.zorv/bin"),
    (None, "posix",
     "add it for your shell: printf '%s\\n' 'export PATH=/h/.zorv/bin:\"$PATH\"' >> ~/.profile"),
    (None, "nt", "[Environment]::GetEnvironmentVariable('Path', 'User') + ';/h/.zorv/bin', 'User')"),
])
def test_path_hint_per_shell(shell, system, says):
    assert says in venvs.path_hint("/h/.zorv/bin", shell=shell, system=system)


@pytest.mark.parametrize("shell, runner", [("/bin/bash", "bash"), (None, "dash"), (None, "sh")])
@pytest.mark.parametrize("directory", ["/h/my $HOME's/bin", r"/h/a\tb\nc\\d/bin", "/h/-n/bin"])
def test_path_hint_run_as_shown_writes_the_directory_itself(tmp_path, shell, runner, directory):
    if shutil.which(runner) is None:
        pytest.skip(f"{runner} is not installed")
    hint = venvs.path_hint(directory, shell=shell, system="posix")
    rc = tmp_path / "rc"
    shown = hint.split(": ", 1)[1].rsplit(" >> ", 1)[0] + f" >> {rc}"
    subprocess.run([runner, "-c", shown], check=True)
    # What lands in the rc file, run there, puts the directory itself first on PATH
    # (dash's echo would have turned the \t into a tab).
    path = subprocess.run([runner, "-c", rc.read_text() + 'printf %s "${PATH%%:*}"'],
                          capture_output=True, text=True).stdout
    assert path == directory


def test_a_wrapper_of_a_home_path_with_a_line_break_runs_only_its_program(tmp_path):
    home = tmp_path / "home\ntouch PWNED\n#"
    target = home / "venvs" / "air" / "bin" / "python"
    target.parent.mkdir(parents=True)
    target.write_text("#!/bin/sh\necho ran \"$@\"\n")
    target.chmod(0o755)
    wrapper = venvs.link_program(target, home / "bin", "airllm-python", wrap=True)
    done = subprocess.run([str(wrapper), "x"], capture_output=True, text=True, cwd=tmp_path)
    assert done.stdout == "ran x\n", done.stderr
    assert not (tmp_path / "PWNED").exists()
    assert venvs.prune_links(home / "bin") == []  # its program is found from the comment
    shutil.rmtree(target.parent)
    assert venvs.prune_links(home / "bin") == ["airllm-python"]


def test_on_path(tmp_path):
    assert venvs.on_path(tmp_path, f"/usr/bin{os.pathsep}{tmp_path}{os.sep}")
    assert not venvs.on_path(tmp_path, "/usr/bin")


@pytest.mark.skipif(os.name != "posix", reason="the bin folder holds symbolic links on POSIX")
def test_links_are_replaced_and_dangling_ones_pruned(tmp_path):
    target = tmp_path / "env" / "prog"
    target.parent.mkdir()
    target.write_text("#!/bin/sh\necho hi\n")
    target.chmod(0o755)
    bin_dir = tmp_path / "bin"
    venvs.link_program(target, bin_dir, "prog")
    venvs.link_program(target, bin_dir, "prog")  # again: replaced, not an error
    venvs.link_program(target, bin_dir, "wrapped", wrap=True)
    (bin_dir / "keep").write_text("a file of the user's")
    assert os.readlink(bin_dir / "prog") == str(target)
    assert subprocess.run([str(bin_dir / "wrapped")], capture_output=True, text=True).stdout == "hi\n"
    shutil.rmtree(target.parent)  # the environment removed by hand
    assert sorted(venvs.prune_links(bin_dir)) == ["prog", "wrapped"]
    assert sorted(p.name for p in bin_dir.iterdir()) == ["keep"]


# --------------------------------------------------------------------------- for real


@pytest.fixture(scope="module")
def clash_wheels(tmp_path_factory):
    """A component whose pins conflict with ours: rich and huggingface_hub releases we refuse."""
    house = tmp_path_factory.mktemp("clash-wheels")
    build_wheel(house, "zorvclash", requires=["rich==12.0.0", "huggingface_hub==0.1.0"], files={
        "zorvclash/__init__.py": "def main():\n    import rich\n    print('clash', rich.VALUE)\n",
        "zorvclash-1.0.dist-info/entry_points.txt": "[console_scripts]\nzorvclash = zorvclash:main\n"})
    build_wheel(house, "rich", "12.0.0")
    build_wheel(house, "huggingface_hub", "0.1.0")
    return house


CLASH = {"title": "a clashing test component", "requirements": ["zorvclash"],
         "requires_python": ">=3.11", "programs": ["zorvclash"], "python_link": "zorvclash-python"}


def _ours():
    """What our environment holds and whether pip finds it consistent."""
    freeze = subprocess.run([sys.executable, "-m", "pip", "freeze", "--all"], capture_output=True,
                            text=True, check=True).stdout
    check = subprocess.run([sys.executable, "-m", "pip", "check"], capture_output=True, text=True)
    return freeze, check.returncode, check.stdout


def _offline(monkeypatch, wheels):
    monkeypatch.setenv("PIP_NO_INDEX", "1")
    monkeypatch.setenv("PIP_FIND_LINKS", str(wheels))


def _install(home, capsys):
    pip.install_env_component("clash", spec=CLASH, home=home, out=report)
    return capsys.readouterr()


def test_a_clashing_component_leaves_our_environment_untouched(clash_wheels, tmp_path, monkeypatch,
                                                               capsys):
    _offline(monkeypatch, clash_wheels)
    before = _ours()
    assert before[1] == 0, before[2]
    home = tmp_path / "home"
    said = _install(home, capsys)
    assert f"clash: environment {home / 'venvs' / 'clash'} (" in said.out, said
    assert _ours() == before  # not a package of ours changed, pip check still clean

    env = venvs.env_for(home, "clash")
    assert env.pip_check()[0]
    ran = subprocess.run([str(home / "bin" / "zorvclash")], capture_output=True, text=True)
    assert ran.stdout.strip() == "clash rich", ran.stderr  # its own pins, in its own environment
    version = subprocess.run([str(home / "bin" / "zorvclash-python"), "-c",
                              "import importlib.metadata as m; print(m.version('rich'))"],
                             capture_output=True, text=True).stdout.strip()
    assert version == "12.0.0"

    # Ours still works: the command and llm.
    check = subprocess.run([sys.executable, "-m", "zorv_builder", "--check", "--json", "--home",
                            str(tmp_path / "other")], capture_output=True, text=True, cwd=tmp_path)
    assert check.returncode == 0, check.stderr
    llm = Path(sys.executable).with_name("llm")
    if not llm.exists():
        pytest.skip("llm is not installed in this environment (the test extra brings it)")
    assert subprocess.run([str(llm), "--version"], capture_output=True).returncode == 0


def test_running_the_set_up_again_repairs_the_environment(clash_wheels, tmp_path, monkeypatch, capsys):
    _offline(monkeypatch, clash_wheels)
    home = tmp_path / "home"
    _install(home, capsys)
    env = venvs.env_for(home, "clash")
    site = next(env.root.glob("lib/python*/site-packages"))

    # A package of its own taken away: pip check fails until the set-up runs again.
    for path in site.glob("rich*"):
        shutil.rmtree(path)
    assert not env.pip_check()[0]
    said = _install(home, capsys)
    assert "repairing its environment" in said.out and env.pip_check()[0]

    # Its interpreter broken (the Python it was made from went away): made anew.
    env.python.unlink()
    env.python.write_text("not an interpreter")
    said = _install(home, capsys)
    assert "repairing its environment" in said.out
    assert subprocess.run([str(home / "bin" / "zorvclash")], capture_output=True).returncode == 0


def _venv_layout(root: Path, *, marker=False, cfg=True, python=True):
    (root / "bin").mkdir(parents=True)
    if cfg:
        (root / "pyvenv.cfg").write_text("home = /usr/bin\n")
    if python:
        (root / "bin" / "python").symlink_to(sys.executable)
    if marker:
        (root / venvs.MARKER).write_text("")


@pytest.mark.parametrize("layout, ours", [
    ("absent", True),
    ("marked", True),  # made by this tool: its marker
    ("venv_before_the_marker", True),  # pyvenv.cfg and bin/python
    ("venv_without_python", False),
    ("plain_folder", False),
    ("link_to_a_venv", False),
    ("file", False),
])
def test_only_environments_this_tool_made_are_ours(tmp_path, layout, ours):
    root = tmp_path / "venvs" / "air"
    root.parent.mkdir()
    if layout == "marked":
        _venv_layout(root, marker=True, cfg=False, python=False)
    elif layout == "venv_before_the_marker":
        _venv_layout(root)
    elif layout == "venv_without_python":
        _venv_layout(root, python=False)
    elif layout == "plain_folder":
        (root / "src").mkdir(parents=True)
    elif layout == "link_to_a_venv":
        _venv_layout(tmp_path / "elsewhere", marker=True)
        root.symlink_to(tmp_path / "elsewhere")
    elif layout == "file":
        root.write_text("mine")
    why = venvs.foreign(venvs.Venv(root))
    assert (why is None) is ours, why
    if not ours:
        assert str(root) in why and "left as it is" in why and "\n" not in why


@pytest.mark.parametrize("kind", ["link", "folder"])
def test_a_component_folder_of_the_users_is_left_as_it_is(tmp_path, kind):
    # The command as a user runs it: --air over a venvs/air that is the user's.
    home = tmp_path / "home"
    (home / "venvs").mkdir(parents=True)
    mine = tmp_path / "thesis" if kind == "link" else home / "venvs" / "air"
    (mine / "chapters").mkdir(parents=True)
    (mine / "thesis.tex").write_text("my thesis")
    (mine / "chapters" / "one.tex").write_text("chapter one")
    if kind == "link":
        (home / "venvs" / "air").symlink_to(mine)
    env = {**os.environ, "PIP_NO_INDEX": "1", "PIP_FIND_LINKS": str(tmp_path / "no-wheels")}
    done = subprocess.run([sys.executable, "-m", "zorv_builder", "--air", "--home", str(home)],
                          capture_output=True, text=True, env=env, timeout=300, cwd=tmp_path,
                          check=False)
    said = done.stdout + done.stderr
    assert done.returncode == 3, said
    assert "left as it is" in said and "repairing" not in said, said
    assert (mine / "thesis.tex").read_text() == "my thesis"
    assert (mine / "chapters" / "one.tex").read_text() == "chapter one"
    assert sorted(p.name for p in mine.iterdir()) == ["chapters", "thesis.tex"]


def test_an_environment_this_tool_makes_carries_its_marker(clash_wheels, tmp_path, monkeypatch,
                                                            capsys):
    _offline(monkeypatch, clash_wheels)
    home = tmp_path / "home"
    _install(home, capsys)
    assert (venvs.env_for(home, "clash").root / venvs.MARKER).is_file()


def test_a_healthy_environment_is_up_to_date_in_a_dry_run_and_for_real(clash_wheels, tmp_path,
                                                                        monkeypatch, capsys):
    _offline(monkeypatch, clash_wheels)
    home = tmp_path / "home"
    _install(home, capsys)
    log = home / "logs" / "install-clash.log"
    first = log.read_text()
    (home / "bin" / "zorvclash").unlink()  # a link lost: put back, though nothing is installed

    said = _install(home, capsys)
    assert said.out.splitlines() == [
        f"    clash: up to date (zorvclash 1.0 in {home / 'venvs' / 'clash'}); nothing to install"]
    assert log.read_text() == first  # pip was not run
    assert (home / "bin" / "zorvclash").exists()

    pip.install_env_component("clash", spec=CLASH, home=home, out=report, dry_run=True)
    said = capsys.readouterr().out
    assert "up to date (zorvclash 1.0" in said
    assert not any(word in said for word in ("would install", "download", "minutes", "repairing"))

    # Asked for a release it does not have: no longer up to date, the sizes are said again.
    spec = dict(CLASH, requirements=["zorvclash>=2"], measured={
        "machine": "test box", "packages": 3, "download_gb": 0.1, "disk_gb": 0.2, "minutes": 0.1})
    pip.install_env_component("clash", spec=spec, home=home, out=report, dry_run=True)
    said = capsys.readouterr().out
    assert "up to date" not in said and "about 0.1 GB to download" in said
    assert "would install zorvclash>=2" in said


def test_no_fitting_interpreter_is_one_clear_error(tmp_path, monkeypatch):
    spec = dict(CLASH, requires_python=">=9.0")
    monkeypatch.setattr(venvs, "find_python", lambda wanted, path=None: None)
    with pytest.raises(pip.InstallError, match=r"clash needs Python >=9.0, and no such interpreter"):
        pip.install_env_component("clash", spec=spec, home=tmp_path, out=report)
    assert not (tmp_path / "venvs").exists()


# --------------------------------------------------------------------------- GPU libraries

@pytest.mark.parametrize("builds, offered", [
    (("2.0", "1.5+cpu", "1.5"), "1.5+cpu"),  # the newest CPU-only release, not the newest
    (("2.0", "1.5"), None),
])
def test_a_cpu_only_build_is_found_in_pips_own_sources(builds, offered, tmp_path, monkeypatch):
    from zorv_builder.install import cpu_only

    for version in builds:
        build_wheel(tmp_path, "zorvtorch", version)
    _offline(monkeypatch, tmp_path)
    assert cpu_only.offered(sys.executable, "zorvtorch") == offered


@pytest.mark.parametrize("gpu, wanted", [
    ({"detected": False}, True), ({"detected": True, "vendor": "amd", "vram_gb": 16}, True),
    ({"detected": True, "vendor": "nvidia", "vram_gb": 8}, False),
])
def test_gpu_libraries_are_said_before_or_left_out(gpu, wanted):
    from zorv_builder.install import cpu_only

    assert cpu_only.wanted({"gpu": gpu}) is wanted
    spec = venvs.specs()["gui"]
    cpu = cpu_only.said_before("gui", spec, "2.13.0+cpu")
    assert "CPU-only torch 2.13.0+cpu" in cpu and "leaves out 4.3 GB of NVIDIA" in cpu
    assert f"{spec['cpu_only']['measured']['disk_gb']:g} GB on disk" in cpu
    cuda = cpu_only.said_before("gui", spec, None)
    assert cuda.startswith(venvs.said_before("gui", spec))
    assert "4.3 GB of that are NVIDIA CUDA libraries" in cuda and "offers no CPU-only one" in cuda
