"""An agent simulator for the proxy's end-to-end tests, written from the wire formats alone.

Modules: `crypto` (key texts, key ids, hybrid payloads, signatures), `protocol` (message
contents), `fakekube` (the in-memory Kubernetes API behind the tunnel), `commands` (canned replies
to command requests), `agent` (registration, stream, handshake, heartbeats), `httpapi` (JWTs and
/agent-config) and `stubs` (gRPC modules generated from proto/agent.proto at run time).
"""

from .agent import AgentSimulator, ConnectError, Identity, Received, RegistrationError
from .commands import CommandTable, Reply
from .fakekube import DEFAULT_RESOURCES, ApiError, FakeCluster, ResourceType, make_object

__all__ = [
    "AgentSimulator",
    "ApiError",
    "CommandTable",
    "ConnectError",
    "DEFAULT_RESOURCES",
    "FakeCluster",
    "Identity",
    "Received",
    "RegistrationError",
    "Reply",
    "ResourceType",
    "make_object",
]
