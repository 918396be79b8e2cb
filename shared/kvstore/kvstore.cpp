/*
 * Holds the parts of a key-value store that need no particular backend: the packing of revision
 * numbers, the shared error values and plain defaults for batch writes and batch listing. The
 * defaults call the virtual Delete, Put and List, so a store that implements those gets working
 * batch calls without more code.
 */
#include "shared/kvstore/kvstore.h"

#include <algorithm>
#include <iterator>

namespace velka::kvstore {

Revision uint64ToBytes(uint64_t value) {
  Revision out(8, '\0');
  // Fills from the last byte backwards, lowest 8 bits first: 258 becomes six zero bytes, then 1
  // and 2.
  for (int i = 7; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  return out;
}

uint64_t bytesToUint64(std::string_view revision) {
  if (revision.size() != 8) return 0;
  uint64_t v = 0;
  // Without the cast a byte of 0x80 or more could sign-extend and overwrite the higher bits
  // already gathered.
  for (char c : revision) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

const Error& ErrKeyNotFound() {
  static const Error err("kvstore: key not found");
  return err;
}

const Error& ErrKeyExists() {
  static const Error err("kvstore: key already exists");
  return err;
}

const Error& ErrUnsupported() {
  static const Error err("kvstore: unsupported feature");
  return err;
}

std::vector<Status> KVStore::WriteBatch(const Context& ctx, std::span<const WriteOp> ops) {
  std::vector<Status> out;
  out.reserve(ops.size());
  for (const auto& op : ops) {
    if (op.Delete) {
      auto rev = Delete(ctx, op.Key);
      out.push_back(rev || Is(rev.error(), ErrKeyNotFound()) ? Ok() : Status(Fail(rev.error())));
    } else {
      auto rev = Put(ctx, op.Key, op.Value);
      out.push_back(rev ? Ok() : Status(Fail(rev.error())));
    }
  }
  return out;
}

Status KVStore::ListBatches(const Context& ctx, const ListOptions& opts, size_t batch,
                            const std::function<void(std::vector<KeyValue>&&)>& fn) {
  auto all = List(ctx, opts);
  if (!all) return Fail(all.error());
  // A batch of 0 would leave the loop below at i = 0 forever.
  batch = std::max<size_t>(batch, 1);
  for (size_t i = 0; i < all->Items.size(); i += batch) {
    const size_t end = std::min(all->Items.size(), i + batch);
    std::vector<KeyValue> part(std::make_move_iterator(all->Items.begin() + static_cast<std::ptrdiff_t>(i)),
                               std::make_move_iterator(all->Items.begin() + static_cast<std::ptrdiff_t>(end)));
    fn(std::move(part));
  }
  return Ok();
}

WriteOpt WithPutIfAbsent() {
  return [](WriteOptions& o) { o.PutIfAbsent = true; };
}

}  // namespace velka::kvstore
