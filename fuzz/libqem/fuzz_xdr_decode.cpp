// Decodes arbitrary bytes as an XDR object list. What decodes is encoded
// again, and that encoding must decode to the same bytes once more; what
// fails must leave a structure the object model frees completely.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../../libqem/tests/xdr_memstream.h"
#include "qe_xdr.h"

namespace {

std::vector<uint8_t> encode(qe_objlist_t *list) {
  xdrtest::MemStream enc = xdrtest::MemStream::encoder();
  if (!qe_objlist_xdr_encode(&enc, list)) abort();
  return enc.out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  xdrtest::MemStream dec = xdrtest::MemStream::decoder(data, size);
  qe_objlist_t *list = nullptr;
  const int ok = qe_objlist_xdr_decode(&dec, &list);
  if (ok) {
    const std::vector<uint8_t> once = encode(list);
    xdrtest::MemStream again = xdrtest::MemStream::decoder(once);
    qe_objlist_t *second = nullptr;
    if (!qe_objlist_xdr_decode(&again, &second) || !again.at_end() || encode(second) != once) abort();
    qe_objlist_free(second);
  }
  qe_objlist_free(list);

  // The same bytes as one value, released by the free direction.
  xdrtest::MemStream vdec = xdrtest::MemStream::decoder(data, size);
  auto *value = static_cast<qe_val_t *>(calloc(1, sizeof(qe_val_t)));
  qe_xdr_val(&vdec, value);
  qe_xdr_free(qe_xdr_val_filter, value);
  return 0;
}
