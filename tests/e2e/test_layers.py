"""The layer check of the test command, on the tree itself and on a tree that breaks it."""

import pathlib
import shutil
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "scripts" / "check_layers.py"


def run_check(root: pathlib.Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(CHECK), "--root", str(root)], capture_output=True, text=True)


def copy_tree(tmp_path: pathlib.Path) -> pathlib.Path:
    shutil.copytree(ROOT / "src", tmp_path / "src")
    shutil.copytree(ROOT / "docs", tmp_path / "docs")
    return tmp_path


def test_the_tree_follows_the_layer_order():
    result = run_check(ROOT)
    assert result.returncode == 0, result.stdout + result.stderr


def test_an_include_of_a_higher_layer_fails(tmp_path):
    root = copy_tree(tmp_path)
    header = root / "src" / "errors" / "agent_error.hpp"
    header.write_text(header.read_text().replace("#pragma once\n", '#pragma once\n#include "dns/manager.hpp"\n', 1))
    result = run_check(root)
    assert result.returncode == 1
    assert "src/errors/agent_error.hpp:2: includes dns/manager.hpp (services), above its own layer (base)" in result.stdout


def test_a_file_outside_every_layer_fails(tmp_path):
    root = copy_tree(tmp_path)
    (root / "src" / "stray").mkdir()
    (root / "src" / "stray" / "thing.cpp").write_text("int thing;\n")
    result = run_check(root)
    assert result.returncode == 1
    assert "src/stray/thing.cpp: belongs to no layer of the table" in result.stdout
