"""Console commands of the Linux build, end to end."""

from console_cases import *  # noqa: F401,F403  (the shared cases run here against the Linux binary)


def test_missing_programdata_fails_the_data_commands(agent):
    out = agent.run("--clear-data", PROGRAMDATA=None)
    assert out.code == 1
    assert out.messages("ERROR") == [
        "❌ Failed to clear data: Generic error: PROGRAMDATA environment variable not found",
        "Generic error: PROGRAMDATA environment variable not found",
    ]
