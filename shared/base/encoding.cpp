/*
 * Turns bytes into text and back: base64 in two alphabets, hexadecimal, quoted text and random
 * UUIDs. Both base64 encoders share one routine that takes the alphabet and a padding flag, while
 * the URL-safe decoder rewrites its input to the standard form and passes it to the standard
 * decoder. UUIDs draw on a per-thread pool of kernel random bytes, refilled when it runs short and
 * discarded in a forked child.
 */
#include "shared/base/encoding.h"

#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <uuid/uuid.h>

namespace velka {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Marks bytes outside the alphabet with -1. Valid entries are 0 to 63, so the sign alone tells the
// two apart.
constexpr std::array<int8_t, 256> MakeReverse() {
  std::array<int8_t, 256> r{};
  for (auto& v : r) v = -1;
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return r;
}
constexpr auto kReverse = MakeReverse();
}  // namespace

namespace {
std::string Encode(std::string_view data, const char* alphabet, bool pad) {
  const char* kAlphabet = alphabet;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The uint8_t casts stop bytes of 0x80 and above from sign-extending over their neighbours.
    // "abc" becomes 0x616263, which splits into 24, 22, 9 and 35, or "YWJj".
    uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) | uint8_t(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // One leftover byte gives two characters and two give three, with the absent low bits zero:
    // "a" becomes "YQ", then "==" when padding is wanted.
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(data[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}  // namespace

std::string Base64Encode(std::string_view data) { return Encode(data, kAlphabet, true); }

std::string Base64URLEncode(std::string_view data) { return Encode(data, kURLAlphabet, false); }

Result<std::string> Base64URLDecode(std::string_view text) {
  // A single leftover character carries six bits, too few for a byte, so no encoder output has
  // this length.
  if (text.size() % 4 == 1) return Fail("illegal base64 data: bad length");
  std::string std_form;
  std_form.reserve(text.size() + 3);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // These must be refused before the rewrite, since the standard decoder would accept them.
    // Other bad characters are left to it, and its byte positions still match because the rewrite
    // is one for one.
    if (c == '+' || c == '/' || c == '=') return Fail(fmt::format("illegal base64 data at input byte {}", i));
    std_form += c == '-' ? '+' : c == '_' ? '/' : c;
  }
  while (std_form.size() % 4 != 0) std_form += '=';
  return Base64Decode(std_form);
}

Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Fail("illegal base64 data: length is not a multiple of 4");
  std::string out;
  // An upper bound, cut to the bytes actually written at the end.
  out.resize(text.size() / 4 * 3);
  size_t n = 0;
  size_t i = 0;
  // Every group but the last has no padding: four table reads and one check per group. A
  // group with a bad character is read again below, which names the byte.
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // The strict comparison leaves the final group, the only one that may hold padding, to the loop
  // below.
  for (; i + 4 < text.size(); i += 4) {
    const int8_t a = kReverse[in[i]], b = kReverse[in[i + 1]], c = kReverse[in[i + 2]], d = kReverse[in[i + 3]];
    // A -1 in any of the four keeps the sign bit set through the or, so one test covers the group.
    if ((a | b | c | d) < 0) break;
    const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    out[n] = static_cast<char>(v >> 16);
    out[n + 1] = static_cast<char>((v >> 8) & 0xff);
    out[n + 2] = static_cast<char>(v & 0xff);
    n += 3;
  }
  for (; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=' && last && j >= 2) {
        // Padding only at the end, and nothing but padding after it.
        if (j == 2 && text[i + 3] != '=') return Fail(fmt::format("illegal base64 data at input byte {}", i + j));
        ++pad;
        // Shifting for padding too keeps the real bits at the top: "YQ==" gives 0x610000, and with
        // two pads only the byte 0x61 is written.
        v <<= 6;
        continue;
      }
      int8_t r = kReverse[static_cast<unsigned char>(c)];
      if (r < 0 || pad > 0) return Fail(fmt::format("illegal base64 data at input byte {}", i + j));
      v = (v << 6) | static_cast<uint32_t>(r);
    }
    out[n++] = static_cast<char>(v >> 16);
    if (pad < 2) out[n++] = static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out[n++] = static_cast<char>(v & 0xff);
  }
  out.resize(n);
  return out;
}

namespace {

// Random bytes from the kernel's generator, taken in blocks: one call for many identifiers
// instead of the library's calls per identifier (several system calls each, a tenth of the CPU
// of a request that names two of them).
struct RandomPool {
  std::array<unsigned char, 512> bytes;
  // Starts as fully used, so the first request on a thread fills the pool.
  size_t used = sizeof(bytes);
};
thread_local RandomPool random_pool;

// A child of fork starts with its parent's pool: it must not hand out the same identifiers.
void ForgetPoolInChild() { random_pool.used = sizeof(random_pool.bytes); }

// Copies the next n bytes and moves past them; n must not exceed the pool size. A remainder too
// short for the request is dropped by the refill, and 512 bytes serve 32 UUIDs. Returns false when
// getrandom fails other than by interruption.
bool TakeRandom(unsigned char* out, size_t n) {
  static std::once_flag at_fork;
  // Registered once per process. The child keeps only the thread that forked, so resetting that
  // thread's pool is enough.
  std::call_once(at_fork, [] { pthread_atfork(nullptr, nullptr, ForgetPoolInChild); });
  RandomPool& pool = random_pool;
  if (pool.used + n > pool.bytes.size()) {
    for (size_t filled = 0; filled < pool.bytes.size();) {
      const ssize_t got = getrandom(pool.bytes.data() + filled, pool.bytes.size() - filled, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      filled += static_cast<size_t>(got);
    }
    pool.used = 0;
  }
  std::memcpy(out, pool.bytes.data() + pool.used, n);
  pool.used += n;
  return true;
}

}  // namespace

std::string NewUUID() {
  uuid_t id;
  if (TakeRandom(id, sizeof(id))) {
    // Replaces only the high four bits: 0xab becomes 0x4b.
    id[6] = static_cast<unsigned char>((id[6] & 0x0f) | 0x40);  // version 4
    id[8] = static_cast<unsigned char>((id[8] & 0x3f) | 0x80);  // the RFC 4122 variant
  } else {
    uuid_generate_random(id);
  }
  // Room for 36 characters and the terminating zero.
  char buf[37];
  uuid_unparse_lower(id, buf);
  return std::string(buf, 36);
}

std::string HexEncode(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  // Taken as unsigned, since a negative char would index outside the table.
  for (unsigned char c : data) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Multi-byte UTF-8 sequences pass through when well formed; stray bytes are escaped.
    size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // A length of zero means the byte cannot start a sequence. The bound is tested first so that
    // the loop below does not read past text cut off mid-sequence.
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += fmt::format("\\x{:02x}", c);
      // Advances by one byte only, so what follows a broken lead byte is examined afresh: 0xc3
      // before "(" is escaped and the "(" is kept.
      ++i;
    }
  }
  out += '"';
  return out;
}

}  // namespace velka
