#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "shared/base/error.h"

struct sockaddr;

// The outbound GET of chart repository files.
namespace velka::http::handlers::helm {

// Bounds of one GET: repositories are outside input, so nothing waits or reads without end.
struct GetOptions {
  size_t max_body_bytes = size_t{32} << 20;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{60'000};
  long max_redirects = 10;
};

// Upper bounds of the two kinds of file fetched.
inline constexpr size_t kMaxIndexBytes = size_t{32} << 20;
inline constexpr size_t kMaxArchiveBytes = size_t{20} << 20;

// GETs an absolute http or https URL (redirects followed, to http or https only) and returns
// the body of a 2xx answer. Any other status fails with "GET <url>: status <code>: <first 4096
// bytes of the body>". Links to link-local addresses (cloud metadata services live there) are
// not followed; loopback and private addresses are.
Result<std::string> httpGet(const std::string& url, const GetOptions& options = {});

// Whether an address is link-local: 169.254.0.0/16 (also IPv6-mapped) or fe80::/10.
bool IsLinkLocal(const struct sockaddr* addr);

}  // namespace velka::http::handlers::helm
