#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "shared/base/error.h"

namespace velka::kvstore {

// A key becomes a subject token ("$KV.<bucket>.<key>") inside a protocol line the server cuts
// off at 4096 bytes, closing the whole connection. 1024 holds every real key (a Kubernetes
// "<namespace>/<name>" is at most 317 bytes, record keys are an application id and an id) and
// keeps the longest request line, which names the bucket twice and the key once, under 1,700.
inline constexpr size_t kMaxKeyLength = 1024;
// The bucket's stream is "KV_<bucket>", and the server refuses stream names over 255 bytes.
inline constexpr size_t kMaxBucketNameLength = 252;

// What keeps the key from naming a value in a bucket, if anything. A key is 1 to kMaxKeyLength
// bytes of letters, digits and "-/_=.", neither starting nor ending with "." and without an
// empty token (".."). The text never repeats the key ("empty", "2000 bytes, longer than 1024").
std::optional<std::string> KeyProblem(std::string_view key);
// What keeps the name from naming a bucket, if anything: a name is 1 to kMaxBucketNameLength
// bytes of letters, digits, "_" and "-".
std::optional<std::string> BucketNameProblem(std::string_view name);

// Ok, or "invalid key: <problem>".
Status CheckKey(std::string_view key);
// Ok, or "invalid bucket name: <problem>".
Status CheckBucketName(std::string_view name);

}  // namespace velka::kvstore
