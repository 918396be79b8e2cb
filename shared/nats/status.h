#pragma once

#include <nats/nats.h>

#include "shared/base/error.h"

namespace velka::nats {

// The error of a failed libnats call, with the library's own text for this thread's last
// failure ("wrong last sequence: 5"), or the status text when the library left none.
Error StatusError(natsStatus status);

}  // namespace velka::nats
