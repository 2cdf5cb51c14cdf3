#include "ipc/LineIO.h"

#include "common/Str.h"

namespace tavrin::ipc {

Result<std::string> LineReader::ReadLine() {
  if (tooLong_) return tooLong_;
  size_t scanned = 0;
  for (;;) {
    const size_t nl = pending_.find('\n', scanned);
    if (nl != std::string::npos ? nl + 1 > maxLine_ : pending_.size() >= maxLine_) {
      pending_.clear();
      pending_.shrink_to_fit();
      return tooLong_ = Error::New(Cat("line exceeds ", maxLine_, " bytes"));
    }
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl + 1);
      pending_.erase(0, nl + 1);
      return line;
    }
    scanned = pending_.size();
    Result<size_t> n = conn_.Read(buf_);
    if (!n) return n.error();
    pending_.append(buf_.data(), *n);
  }
}

Error BufferedWriter::Write(std::string_view data) {
  if (err_) return err_;
  while (!data.empty()) {
    if (buf_.empty() && data.size() >= cap_) {
      // Large writes skip the buffer, as the buffer would only be copied out.
      if (Error err = conn_.Write(data)) return err_ = err;
      return {};
    }
    const size_t take = std::min(cap_ - buf_.size(), data.size());
    buf_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (buf_.size() == cap_) {
      if (Error err = flushFull()) return err;
    }
  }
  return {};
}

Error BufferedWriter::Flush() {
  if (err_) return err_;
  if (buf_.empty()) return {};
  return flushFull();
}

Error BufferedWriter::flushFull() {
  if (Error err = conn_.Write(buf_)) {
    buf_.clear();
    return err_ = err;
  }
  buf_.clear();
  return {};
}

}  // namespace tavrin::ipc
