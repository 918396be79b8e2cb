"""The build's layering: each directory is a library that declares what it depends on, and a
directory that includes an undeclared one, or declares one above its layer, fails to build."""

import os
import pathlib
import subprocess
import textwrap

import pytest

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]


def make_tree(root: pathlib.Path, files: dict[str, str], declarations: str) -> None:
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    (root / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.25)\n"
        "project(layers_fixture CXX)\n"
        f"include({SOURCE_DIR / 'cmake' / 'Velka.cmake'})\n"
        f"{textwrap.dedent(declarations)}\n"
        "velka_check_layers()\n")


def configure_and_build(root: pathlib.Path) -> tuple[str, str]:
    """Which step failed ("configure", "build" or "" when both pass) and its output."""
    env = dict(os.environ, CCACHE_DISABLE="1")
    build = root / "build"
    step = subprocess.run(["cmake", "-S", str(root), "-B", str(build), "-G", "Ninja"],
                          capture_output=True, text=True, env=env)
    if step.returncode != 0:
        return "configure", step.stdout + step.stderr
    step = subprocess.run(["cmake", "--build", str(build), "-j", "2"], capture_output=True, text=True, env=env)
    if step.returncode != 0:
        return "build", step.stdout + step.stderr
    return "", ""


# Files every case starts from: one directory per layer, each including the one below it.
BASE_FILES = {
    "shared/a/a.h": "#pragma once\nint A();\n",
    "shared/a/a.cpp": '#include "shared/a/a.h"\nint A() { return 1; }\n',
    "shared/testing/helper.h": '#pragma once\n#include "shared/a/a.h"\n',
    "shared/testing/helper.cpp": '#include "shared/testing/helper.h"\n',
    "kubernetes/b/b.h": '#pragma once\n#include "shared/a/a.h"\nint B();\n',
    "kubernetes/b/b.cpp": '#include "kubernetes/b/b.h"\nint B() { return A() + 1; }\n',
    "kubernetes/b/b_test.cpp": '#include "kubernetes/b/b.h"\n#include "shared/testing/helper.h"\n',
    "proxy/c/c.h": '#pragma once\n#include "kubernetes/b/b.h"\nint C();\n',
    "proxy/c/c.cpp": '#include "proxy/c/c.h"\nint C() { return B() + 1; }\n',
}
BASE_DECLARATIONS = """
    velka_library(shared/a)
    velka_library(shared/testing DEPS shared/a)
    velka_library(kubernetes/b DEPS shared/a TEST_DEPS shared/testing)
    velka_library(proxy/c DEPS kubernetes/b)
"""

CASES = [
    # (name, files changed or added, declarations, failing step, expected text)
    ("every include declared", {}, BASE_DECLARATIONS, "", ""),
    ("a layer below that includes one above",
     {"kubernetes/b/b.cpp": '#include "kubernetes/b/b.h"\n#include "proxy/c/c.h"\nint B() { return 2; }\n'},
     BASE_DECLARATIONS, "build",
     "kubernetes/b/b.cpp includes proxy/c/c.h, but velka_kubernetes_b does not declare proxy/c"),
    ("a header that includes an undeclared directory of its own layer",
     {"shared/d/d.h": '#pragma once\n#include "shared/a/a.h"\n'},
     BASE_DECLARATIONS + "velka_library(shared/d)\n", "build",
     "shared/d/d.h includes shared/a/a.h, but velka_shared_d does not declare shared/a"),
    ("a library that includes a test helper",
     {"kubernetes/b/b.cpp": '#include "kubernetes/b/b.h"\n#include "shared/testing/helper.h"\nint B() { return 2; }\n'},
     BASE_DECLARATIONS, "build",
     "kubernetes/b/b.cpp includes shared/testing/helper.h, but velka_kubernetes_b does not declare shared/testing"),
    ("a declared dependency on a layer above", {},
     """
     velka_library(shared/a)
     velka_library(shared/testing DEPS shared/a)
     velka_library(proxy/c DEPS shared/a)
     velka_library(kubernetes/b DEPS shared/a proxy/c TEST_DEPS shared/testing)
     """, "configure", "kubernetes/b depends on proxy/c, a layer above its own"),
    ("a dependency declared after its user", {},
     """
     velka_library(shared/testing DEPS shared/a)
     velka_library(shared/a)
     velka_library(kubernetes/b DEPS shared/a TEST_DEPS shared/testing)
     velka_library(proxy/c DEPS kubernetes/b)
     """, "configure", "shared/testing depends on shared/a, which is not declared before it"),
    ("a library that declares a test helper", {},
     """
     velka_library(shared/a)
     velka_library(shared/testing DEPS shared/a)
     velka_library(kubernetes/b DEPS shared/a shared/testing)
     velka_library(proxy/c DEPS kubernetes/b)
     """, "configure", "kubernetes/b depends on shared/testing: test helpers are for tests"),
    ("code in a directory nobody declares",
     {"proxy/e/e.cpp": "int E() { return 5; }\n"},
     BASE_DECLARATIONS, "configure", "proxy/e holds code but no velka_library declares it"),
]


@pytest.mark.parametrize("name,files,declarations,failing_step,expected", CASES, ids=[c[0] for c in CASES])
def test_layering(tmp_path, name, files, declarations, failing_step, expected):
    make_tree(tmp_path, {**BASE_FILES, **files}, declarations)
    step, output = configure_and_build(tmp_path)
    assert step == failing_step, output
    assert expected in " ".join(output.split())
