// Answers a hostile server sends, for tests of bounded memory and time.
#pragma once

#include <cstddef>
#include <string>

#include "internal/testsupport/http_server.hpp"

namespace corvane::testsupport {

// A gzip stream that inflates to `size` zero bytes (about 1/1000 of it).
std::string GzipZeros(size_t size);

// A handler answering 200 with `body` sent as is, marked gzip-encoded.
HttpServer::Handler GzipAnswer(std::string body);

// A handler answering 200 with "[" and then blanks without end, in chunks,
// until the client goes away or the server stops.
HttpServer::Handler EndlessAnswer();

}  // namespace corvane::testsupport
