"""The coroutine check of the test command, on the tree itself and on a sample of each shape."""

import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "scripts" / "check_coroutines.py"

FAULTY = """\
asio::awaitable<int> shapes(Pool& pool, Probe probe) {
    if (co_await ready()) {
        co_return 1;
    }
    while (!co_await ready()) {
    }
    if (std::error_code error = co_await pipe.write_all(bytes); error) {
        co_return 2;
    }
    switch (co_await kind()) {
        default: break;
    }
    co_await read_aggregate(Aggregate{Probe{1}, 2});
    Result<int> read = co_await read_aggregate({probe, 2});
    co_return Aggregate{probe, 1}.extra + co_await read(probe);
}
"""

# The same calls written safely, and faulty shapes where they do not count: in
# comments, in strings, in a statement of their own, inside a lambda's body.
SAFE = """\
asio::awaitable<int> shapes(Pool& pool, Probe probe) {
    bool ok = co_await ready();  // if (co_await ready()) would be wrong
    if (ok) {
        log("while (co_await ready()) and f(Agg{a}) co_await");
    }
    Aggregate aggregate{Probe{1}, 2};
    co_await read_aggregate(std::move(aggregate));
    const std::error_code error = co_await pipe.write_all(bytes);
    std::chrono::milliseconds pause{30'000};
    char quote = '{';
    auto work = [probe] { return Aggregate{probe, 1}; };
    Aggregate made = co_await run_blocking(pool, std::move(work));
    int value = co_await run_blocking(pool, []() -> int { return Aggregate{Probe{1}, 1}.extra; });
    co_await [&]() -> asio::awaitable<void> {
        Aggregate inner{probe, 2};
        co_await read_aggregate(std::move(inner));
    }();
    for (const std::string& name : names) {
        co_await visit(name);
    }
    if (value > 0) co_await read(probe);
    co_return InterfaceLocation{.name = name, .value = value};
}
"""


def run_check(root: pathlib.Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(CHECK), "--root", str(root)], capture_output=True, text=True)


def sample(tmp_path: pathlib.Path, text: str) -> pathlib.Path:
    (tmp_path / "src" / "agent").mkdir(parents=True)
    (tmp_path / "src" / "agent" / "shapes.cpp").write_text(text)
    return tmp_path


def test_the_tree_has_none_of_the_faulty_shapes():
    result = run_check(ROOT)
    assert result.returncode == 0, result.stdout + result.stderr


def test_each_faulty_shape_is_reported_at_its_line(tmp_path):
    result = run_check(sample(tmp_path, FAULTY))
    assert result.returncode == 1
    assert result.stdout.splitlines() == [
        "src/agent/shapes.cpp:2: co_await in the condition of `if`",
        "src/agent/shapes.cpp:5: co_await in the condition of `while`",
        "src/agent/shapes.cpp:7: co_await in the condition of `if`",
        "src/agent/shapes.cpp:10: co_await in the condition of `switch`",
        "src/agent/shapes.cpp:13: braced temporary in a statement with co_await: "
        "co_await read_aggregate(Aggregate{Probe{1}, 2});",
        "src/agent/shapes.cpp:14: braced temporary in a statement with co_await: "
        "Result<int> read = co_await read_aggregate({probe, 2});",
        "src/agent/shapes.cpp:15: braced temporary in a statement with co_await: "
        "co_return Aggregate{probe, 1}.extra + co_await read(probe);",
    ]


def test_the_safe_forms_pass(tmp_path):
    result = run_check(sample(tmp_path, SAFE))
    assert result.returncode == 0, result.stdout
