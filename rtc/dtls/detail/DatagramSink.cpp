#include "rtc/dtls/detail/DatagramSink.h"

#include <mutex>

namespace tavrin::rtc::dtls::detail {

namespace {

using Queue = std::deque<std::vector<uint8_t>>;

int sinkWrite(BIO* bio, const char* data, int length) noexcept {
  auto* queue = static_cast<Queue*>(BIO_get_data(bio));
  if (!queue || length < 0) return -1;
  try {
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    queue->emplace_back(bytes, bytes + length);
  } catch (...) {
    return -1;
  }
  return length;
}

long sinkCtrl(BIO*, int command, long, void*) noexcept {
  switch (command) {
    case BIO_CTRL_FLUSH: return 1;
    // Everything else (pending bytes, MTU queries, timeouts) has no meaning
    // for a queue: nothing is ever pending and the MTU is configured.
    default: return 0;
  }
}

int sinkCreate(BIO* bio) noexcept {
  BIO_set_init(bio, 1);
  return 1;
}

int sinkDestroy(BIO* bio) noexcept {
  BIO_set_data(bio, nullptr);
  return 1;
}

// Process-wide and never freed: BIOs made from it may live until exit.
BIO_METHOD* sinkMethod() {
  static std::once_flag once;
  static BIO_METHOD* method = nullptr;
  std::call_once(once, [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tavrin datagram sink");
    if (!m) return;
    if (BIO_meth_set_write(m, sinkWrite) != 1 || BIO_meth_set_ctrl(m, sinkCtrl) != 1 ||
        BIO_meth_set_create(m, sinkCreate) != 1 || BIO_meth_set_destroy(m, sinkDestroy) != 1) {
      BIO_meth_free(m);
      return;
    }
    method = m;
  });
  return method;
}

}  // namespace

BIO* NewDatagramSink(Queue* queue) {
  BIO_METHOD* method = sinkMethod();
  if (!method) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio) BIO_set_data(bio, queue);
  return bio;
}

}  // namespace tavrin::rtc::dtls::detail
