// An OpenSSL BIO that turns every write into one outgoing datagram.
//
// A memory BIO would concatenate the records OpenSSL writes and lose the
// datagram boundaries; DTLS writes each datagram in a single BIO_write, so
// keeping one queue entry per write preserves them.
#pragma once

#include <openssl/bio.h>

#include <cstdint>
#include <deque>
#include <vector>

namespace tavrin::rtc::dtls::detail {

// A new BIO appending to *queue, which must outlive it. nullptr on failure
// (OpenSSL's error queue says why).
BIO* NewDatagramSink(std::deque<std::vector<uint8_t>>* queue);

}  // namespace tavrin::rtc::dtls::detail
