"""Python modules for proto/agent.proto, generated on first use into a scratch directory.

Nothing generated is kept in the source tree: `load()` runs grpc_tools.protoc into
$VELKA_E2E_GEN_DIR when that is set (for example a directory under build/), else into a fresh
temporary directory, and imports `agent_pb2` and `agent_pb2_grpc` from there. The result is
cached for the life of the interpreter.
"""

from __future__ import annotations

import atexit
import importlib
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import types
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[3]
PROTO_FILE = REPO_ROOT / "proto" / "agent.proto"

_lock = threading.Lock()
_loaded: tuple[types.ModuleType, types.ModuleType] | None = None


class StubError(RuntimeError):
    """The stubs could not be generated or imported."""


def _import_fresh() -> tuple[types.ModuleType, types.ModuleType]:
    for name in ("agent_pb2", "agent_pb2_grpc"):
        sys.modules.pop(name, None)
    return importlib.import_module("agent_pb2"), importlib.import_module("agent_pb2_grpc")


def load(proto_file: Path = PROTO_FILE) -> tuple[types.ModuleType, types.ModuleType]:
    """Returns (agent_pb2, agent_pb2_grpc)."""
    global _loaded
    with _lock:
        if _loaded is not None:
            return _loaded
        try:
            from grpc_tools import protoc  # Debian: python3-grpc-tools
        except ImportError as e:
            raise StubError("grpc_tools is not installed (Debian package python3-grpc-tools)") from e
        if not proto_file.is_file():
            raise StubError(f"{proto_file} does not exist")
        out = os.environ.get("VELKA_E2E_GEN_DIR")
        if out:
            Path(out).mkdir(parents=True, exist_ok=True)
        else:
            out = tempfile.mkdtemp(prefix="velka-e2e-stubs-")
            atexit.register(shutil.rmtree, out, ignore_errors=True)
        rc = protoc.main(
            [
                "grpc_tools.protoc",
                f"-I{proto_file.parent}",
                f"--python_out={out}",
                f"--grpc_python_out={out}",
                str(proto_file),
            ]
        )
        if rc != 0:
            raise StubError(f"protoc failed with status {rc} for {proto_file}")
        if out not in sys.path:
            sys.path.insert(0, out)
        try:
            pb2, pb2_grpc = _import_fresh()
        except Exception as first:  # noqa: BLE001 - any import failure means unusable stubs
            # grpc_tools bundles an old protoc; a protobuf runtime that refuses its message code
            # still accepts what the system protoc (protobuf-compiler) makes.
            system_protoc = shutil.which("protoc")
            if system_protoc is None:
                raise StubError(f"generated stubs do not import: {first}") from first
            done = subprocess.run(
                [system_protoc, f"-I{proto_file.parent}", f"--python_out={out}", str(proto_file)],
                capture_output=True,
                text=True,
            )
            if done.returncode != 0:
                raise StubError(f"protoc failed: {done.stderr.strip()}") from first
            try:
                pb2, pb2_grpc = _import_fresh()
            except Exception as e:  # noqa: BLE001
                raise StubError(f"generated stubs do not import: {e}") from e
        _loaded = (pb2, pb2_grpc)
        return _loaded
