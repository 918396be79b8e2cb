/*
 * Points the process-wide logger at an anonymous memory file and reads the file back as raw text
 * or parsed JSON entries. Entries filters All, which parses what Text returns, so each call
 * re-reads the file from the start and sees whatever was logged up to then.
 */
#include "shared/testing/log_capture.h"

#include <sys/mman.h>
#include <unistd.h>

#include "shared/logger/logger.h"

namespace velka::testing {

LogCapture::LogCapture(std::string_view level) : fd_(memfd_create("log-capture", MFD_CLOEXEC)) {
  if (fd_ < 0) return;
  logger::ResetForTesting(fd_, fd_);
  logger::Initialize(level);
}

LogCapture::~LogCapture() {
  if (fd_ < 0) return;
  logger::ResetForTesting();
  close(fd_);
}

std::string LogCapture::Text() const {
  std::string text;
  if (fd_ < 0) return text;
  char buf[4096];
  for (off_t off = 0;;) {
    // pread takes its own offset and leaves the descriptor's position alone, so reading in
    // mid-capture does not shift where later writes land.
    ssize_t n = pread(fd_, buf, sizeof buf, off);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return text;
}

std::vector<Json> LogCapture::All() const {
  const std::string text = Text();
  std::vector<Json> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    auto j = ParseJson(std::string_view(text).substr(start, end - start));
    if (j && j->is_object()) out.push_back(std::move(*j));
    start = end + 1;
  }
  return out;
}

std::vector<Json> LogCapture::Entries(std::string_view msg) const {
  std::vector<Json> out;
  for (auto& entry : All()) {
    if (entry.value("msg", "") == msg) out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace velka::testing
