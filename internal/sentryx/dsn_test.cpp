#include "internal/sentryx/dsn.hpp"

#include <gtest/gtest.h>

namespace corvane::sentryx {
namespace {

TEST(ParseDsn, WellFormed) {
  struct Case {
    std::string dsn;
    std::string url;
    std::string auth;
    std::string masked;
  } cases[] = {
      {"https://abc123@o1.ingest.example.com/42",
       "https://o1.ingest.example.com/api/42/envelope/",
       "Sentry sentry_version=7, sentry_client=corvane.native/1.0.0, "
       "sentry_key=abc123",
       "https://***@o1.ingest.example.com/42"},
      {"http://abc:s3cret@127.0.0.1:9000/prefix/sub/7",
       "http://127.0.0.1:9000/prefix/sub/api/7/envelope/",
       "Sentry sentry_version=7, sentry_client=corvane.native/1.0.0, "
       "sentry_key=abc, "
       "sentry_secret=s3cret",
       "http://***:***@127.0.0.1:9000/prefix/sub/7"},
      {"HTTPS://k@[::1]:8443/1", "https://[::1]:8443/api/1/envelope/",
       "Sentry sentry_version=7, sentry_client=corvane.native/1.0.0, "
       "sentry_key=k",
       "https://***@[::1]:8443/1"},
      // An empty secret is no secret.
      {"https://k:@host/5", "https://host/api/5/envelope/",
       "Sentry sentry_version=7, sentry_client=corvane.native/1.0.0, "
       "sentry_key=k",
       "https://***@host/5"},
      // Empty segments before the project id leave no slash in the path.
      {"https://k@host//1", "https://host/api/1/envelope/",
       "Sentry sentry_version=7, sentry_client=corvane.native/1.0.0, "
       "sentry_key=k",
       "https://***@host/1"},
      {"https://k@host/a///1", "https://host/a/api/1/envelope/",
       "Sentry sentry_version=7, sentry_client=corvane.native/1.0.0, "
       "sentry_key=k",
       "https://***@host/a/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    Result<Dsn> d = parseDsn(c.dsn);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->envelopeURL(), c.url);
    EXPECT_EQ(d->authHeader(), c.auth);
    EXPECT_EQ(d->masked(), c.masked);
  }
}

TEST(ParseDsn, MalformedNamesTheReasonButNeverTheKey) {
  struct Case {
    std::string dsn;
    std::string message;
  } cases[] = {
      {"", "invalid DSN: missing scheme"},
      {"SECRETKEY@host/1", "invalid DSN: missing scheme"},
      {"ftp://SECRETKEY@host/1", "invalid DSN: scheme must be http or https"},
      {"https://host/1", "invalid DSN: missing public key"},
      {"https://@host/1", "invalid DSN: missing public key"},
      {"https://:SECRETKEY@host/1", "invalid DSN: missing public key"},
      {"https://SECRETKEY@/1", "invalid DSN: missing host"},
      {"https://SECRETKEY@:80/1", "invalid DSN: missing host"},
      {"https://SECRETKEY@host:http/1", "invalid DSN: invalid port"},
      {"https://SECRETKEY@host:/1", "invalid DSN: invalid port"},
      {"https://SECRETKEY@host:70000/1", "invalid DSN: invalid port"},
      {"https://SECRETKEY@host:0/1", "invalid DSN: invalid port"},
      {"https://SECRETKEY@[::1/1", "invalid DSN: unterminated IPv6 address"},
      {"https://SECRETKEY@host", "invalid DSN: missing project id"},
      {"https://SECRETKEY@host/", "invalid DSN: missing project id"},
      {"https://SECRETKEY@host/1/", "invalid DSN: missing project id"},
      {"https://SECRETKEY@host/project",
       "invalid DSN: project id must be a number"},
      {"https://SECRETKEY@host/1?x=y",
       "invalid DSN: query and fragment are not allowed"},
      {"https://SECRET KEY@host/1",
       "invalid DSN: contains white space or control characters"},
      {"https://SECRETKEY@host/1\n",
       "invalid DSN: contains white space or control characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    Result<Dsn> d = parseDsn(c.dsn);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), c.message);
  }
}

}  // namespace
}  // namespace corvane::sentryx
