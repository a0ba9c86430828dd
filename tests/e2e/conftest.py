import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

from agent import Agent, Host  # noqa: E402


@pytest.fixture
def agent(tmp_path):
    return Agent(Host("linux"), tmp_path)
