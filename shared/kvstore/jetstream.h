#pragma once

#include <memory>

#include <nats/nats.h>

#include "shared/base/error.h"
#include "shared/kvstore/kvstore.h"

namespace velka::kvstore {

// The Driver over JetStream key-value buckets of one NATS connection, which it does not own:
// the connection must outlive the driver and every KVStore it handed out.
//
// Keys and bucket names are checked (CheckKey, CheckBucketName) before any request, so a name
// the store would refuse, or one long enough to make the server drop the connection, never
// becomes part of a subject. Single requests are bounded by the JetStream context's
// Wait (`opts`, default 5 s); the caller's Context is checked before each request, and its
// deadline and cancellation bound every wait of a listing.
Result<std::shared_ptr<Driver>> NewJetStreamDriver(natsConnection* nc, const jsOptions* opts = nullptr);

// The bucket `name` of an existing bucket only (nothing is created), over the same connection
// rules as NewJetStreamDriver; ErrBucketNotFound when there is no such bucket.
Result<std::shared_ptr<KVStore>> BindJetStreamBucket(natsConnection* nc, std::string_view name,
                                                     const jsOptions* opts = nullptr);

// BindJetStreamBucket found no bucket of that name.
const Error& ErrBucketNotFound();

}  // namespace velka::kvstore
