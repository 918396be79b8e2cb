#include "shared/nats/connection.h"

#include <list>
#include <mutex>

#include "shared/logger/logger.h"
#include "shared/nats/status.h"

namespace velka::nats {

namespace {

// What the connection's event handlers name in their lines. libnats may run a handler after
// the connection was destroyed, so these live as long as the process: one per distinct name
// and address, of which a process has a handful.
struct Identity {
  std::string name;
  std::string url;
};

const Identity* Intern(const std::string& name, const std::string& url) {
  // Never destroyed: the library's threads can still run a handler while the process exits,
  // after static destructors have run.
  static auto* mu = new std::mutex;
  static auto* known = new std::list<Identity>;
  std::lock_guard lk(*mu);
  for (const auto& id : *known) {
    if (id.name == name && id.url == url) return &id;
  }
  return &known->emplace_back(Identity{name, url});
}

// The connection's own error, when the library recorded one.
std::string LastError(natsConnection* nc) {
  const char* text = nullptr;
  if (natsConnection_GetLastError(nc, &text) == NATS_OK || text == nullptr) return "";
  return text;
}

void OnDisconnected(natsConnection* nc, void* closure) {
  // A deliberate close passes through here too; only a connection that will try again is lost.
  if (natsConnection_Status(nc) == NATS_CONN_STATUS_CLOSED) return;
  const auto* id = static_cast<const Identity*>(closure);
  const std::string err = LastError(nc);
  if (err.empty()) {
    logger::GetLogger().Error("NATS connection lost, reconnecting", "connection", id->name, "url", id->url);
  } else {
    logger::GetLogger().Error("NATS connection lost, reconnecting", "connection", id->name, "url", id->url, "error",
                              err);
  }
}

void OnReconnected(natsConnection*, void* closure) {
  const auto* id = static_cast<const Identity*>(closure);
  logger::GetLogger().Info("NATS connection restored", "connection", id->name, "url", id->url);
}

void OnClosed(natsConnection* nc, void* closure) {
  const std::string err = LastError(nc);
  if (err.empty()) return;
  const auto* id = static_cast<const Identity*>(closure);
  logger::GetLogger().Error("NATS connection closed", "connection", id->name, "url", id->url, "error", err);
}

}  // namespace

Result<natsConnection*> Connect(const std::string& url, const std::string& name, std::chrono::milliseconds timeout) {
  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  if (s != NATS_OK) return Fail(StatusError(s));
  void* id = const_cast<Identity*>(Intern(name, url));
  s = natsOptions_SetURL(opts, url.c_str());
  if (s == NATS_OK) s = natsOptions_SetName(opts, name.c_str());
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts, timeout.count());
  if (s == NATS_OK) s = natsOptions_SetAllowReconnect(opts, true);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);  // without limit
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, kReconnectWait.count());
  if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(opts, kReconnectBufferBytes);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, OnDisconnected, id);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, OnReconnected, id);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, OnClosed, id);
  // Asynchronous subscriptions (the acknowledgements of every batch of asynchronous publishes
  // among them) are delivered by the library's shared threads, not by a thread each.
  if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(opts, true);
  natsConnection* nc = nullptr;
  if (s == NATS_OK) s = natsConnection_Connect(&nc, opts);
  if (s != NATS_OK) {
    // Read before anything else can overwrite this thread's last error.
    Error err = StatusError(s);
    natsOptions_Destroy(opts);
    return Fail(err);
  }
  natsOptions_Destroy(opts);
  return nc;
}

}  // namespace velka::nats
