#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shared/base/json.h"

namespace velka::testing {

// Sends the process logger's entries and diagnostics to a memory file for the capture's life,
// at the given level, and reads them back; at destruction the logger writes to the standard
// streams again. One capture at a time.
class LogCapture {
 public:
  explicit LogCapture(std::string_view level = "debug");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // False when the memory file could not be made (nothing is captured then).
  bool Ok() const { return fd_ >= 0; }
  // Everything written so far.
  std::string Text() const;
  // Every JSON entry written so far, in order.
  std::vector<Json> All() const;
  // The entries whose "msg" is `msg`, in order.
  std::vector<Json> Entries(std::string_view msg) const;

 private:
  int fd_ = -1;
};

}  // namespace velka::testing
