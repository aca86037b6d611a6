/*
 * Builds answers that cost the sender little and the receiver much: a small gzip stream that
 * inflates to a chosen size, and a body that never ends. GzipZeros makes a string that GzipAnswer
 * can serve, and both handlers hand their bodies to httplib through content providers.
 */
#include "internal/testsupport/hostile.hpp"

#include <zlib.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace corvane::testsupport {

std::string GzipZeros(size_t size) {
  z_stream z{};
  // 15 window bits plus 16: a gzip header and trailer around the stream.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::vector<unsigned char> zeros(1 << 20, 0);
  std::vector<unsigned char> buf(1 << 16);
  std::string out;
  size_t left = size;
  int flush = Z_NO_FLUSH;
  do {
    // New input is set only once deflate has used up the last piece. 2.5 MiB goes in as 1, 1 and
    // 0.5 MiB, the last with Z_FINISH, which then stays set until the stream ends. Size 0 finishes
    // at once.
    if (z.avail_in == 0 && flush == Z_NO_FLUSH) {
      const size_t n = std::min(left, zeros.size());
      z.next_in = zeros.data();
      z.avail_in = static_cast<uInt>(n);
      left -= n;
      if (left == 0) flush = Z_FINISH;
    }
    z.next_out = buf.data();
    z.avail_out = static_cast<uInt>(buf.size());
    const int rc = deflate(&z, flush);
    out.append(reinterpret_cast<const char*>(buf.data()),
               buf.size() - z.avail_out);
    if (rc == Z_STREAM_END) break;
  } while (true);
  deflateEnd(&z);
  return out;
}

HttpServer::Handler GzipAnswer(std::string body) {
  // Shared: the content provider runs after the handler (a copy) returned.
  auto shared = std::make_shared<const std::string>(std::move(body));
  return [shared](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    // A content provider keeps httplib from compressing the body again.
    res.set_content_provider(
        shared->size(), "application/json",
        [shared](size_t offset, size_t length, httplib::DataSink& sink) {
          return sink.write(shared->data() + offset, length);
        });
  };
}

HttpServer::Handler EndlessAnswer() {
  return [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "application/json", [](size_t offset, httplib::DataSink& sink) {
          static const std::string blanks(64 << 10, ' ');
          // The bracket goes out only at offset 0, so the body stays an unclosed JSON array. A
          // failed write returns false, which ends the stream.
          if (offset == 0 && !sink.write("[", 1)) return false;
          return sink.write(blanks.data(), blanks.size());
        });
  };
}

}  // namespace corvane::testsupport
