"""The README's Python example runs as it is written there.

The code is read out of README.md itself at every run, so an edit of the
README is what is tested, not a copy of it that could drift apart.
"""

import pathlib
import re

from support import run_python

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
EXAMPLE_SECTION = "## Using it"


def readme_example():
    """The first Python code block under the README's "Using it" heading."""
    text = README.read_text(encoding="utf-8")
    start = text.find("\n" + EXAMPLE_SECTION + "\n")
    assert start >= 0, f"README.md has no {EXAMPLE_SECTION!r} section"
    block = re.compile(r"^```python\n(.*?)^```$", re.S | re.M).search(text, start)
    assert block is not None, f"no ```python block under {EXAMPLE_SECTION!r}"
    return block.group(1)


def test_the_example_runs_as_written(tmp_path):
    # In a fresh interpreter whose working directory is empty: the example
    # makes its database and export file relative to it, and its objects are
    # released when that interpreter ends, as in a user's script.
    proc = run_python(readme_example(), cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    assert proc.stdout.strip(), "the example printed nothing"
