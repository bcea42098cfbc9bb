#include "modelfile/record_schema.h"

namespace tarvo::msgpack {

bool read_field_key(Reader& r, FieldKey& key) {
  Head head;
  if (!r.read_head(head)) return false;
  switch (head.family) {
    case Family::Unsigned:
      key.by_position = true;
      key.position = head.unsigned_value;
      return true;
    case Family::Str:
    case Family::Bin:
      // Compared as bytes: a str key that is not UTF-8 simply names nothing.
      key.by_position = false;
      return r.read_payload(head.length, key.name);
    default:
      return reject(r, head, kExpectFieldIdentifier);
  }
}

}  // namespace tarvo::msgpack
