/*
 * Checks how a server address is classified before anything secret is sent to it: read_url splits
 * the text the way the HTTP library does, and secure_route judges the scheme and host that come
 * out. One table drives both overloads of secure_route, so the parsed form and the plain text are
 * held to the same verdict. The last test covers url_without_password, which also accepts text
 * that read_url refuses.
 */
#include "net/url_trust.h"

#include <gtest/gtest.h>

namespace cv {
namespace {

TEST(UrlTrust, SecretsGoOnlyOverHttpsOrToThisMachine) {
  struct Case {
    const char* url;
    const char* scheme;  // as the HTTP library reads it
    bool secure;
  };
  const Case cases[] = {
      // What looked harmless to a prefix test: the library guesses http.
      {"192.0.2.2:47110/v1", "http", false},
      {"http:/host/v1", "http", false},
      {"http:///host/v1", "http", false},
      {"example.com/v1", "http", false},
      {"ftp.example.com/v1", "ftp", false},
      {"dict.example.com", "dict", false},
      {"http://192.0.2.7:8080", "http", false},
      {"http://127.0.0.1@example.com/", "http", false},
      {"http://example.com#@127.0.0.1/", "http", false},
      {"http://127.0.0.1.example.com/", "http", false},
      {"http://localhost.example.com/", "http", false},
      {"http://a.localhost/", "http", false},
      {"http://[::2]/", "http", false},
      // Encrypted to anywhere, however the scheme is written.
      {"https://api.example.com/v1", "https", true},
      {"HTTPS://api.example.com/v1", "https", true},
      {"https:/api.example.com/v1", "https", true},
      // Plain http to this machine, in the forms the library reads as such.
      {"http://127.0.0.1:8080/v1", "http", true},
      {"HTTP://LocalHost/v1", "http", true},
      {"localhost:8080/v1", "http", true},
      {"127.0.0.1:47110/v1", "http", true},
      {"http://127.1/", "http", true},
      {"http://0x7f000001/", "http", true},
      {"http://2130706433/", "http", true},
      {"http://127.200.0.9/", "http", true},
      {"http://[::1]:8080/", "http", true},
      {"http://[0:0::1]/", "http", true},
      {"http://example.com\\@127.0.0.1/", "http", true},
  };
  for (const Case& c : cases) {
    const auto r = read_url(c.url);
    // An ASSERT, because the lines below dereference r, which holds no address after a failed
    // read.
    ASSERT_TRUE(r.ok()) << c.url << ": " << r.error();
    EXPECT_EQ(r->scheme, c.scheme) << c.url;
    EXPECT_EQ(secure_route(*r), c.secure) << c.url << " read as " << r->scheme << "://" << r->host;
    EXPECT_EQ(secure_route(std::string_view(c.url)), c.secure) << c.url;
  }
}

TEST(UrlTrust, AnAddressTheLibraryCannotReadIsNoRoute) {
  // The port case is 99999, above the largest port number, 65535; two other cases have a blank
  // before the scheme or inside the host.
  for (const char* url : {"", " http://127.0.0.1/", "http://127.0.0.1 /", "http://127.0.0.1:99999/", "//x/y",
                          "not a url"}) {
    const auto r = read_url(url);
    EXPECT_FALSE(r.ok()) << url;
    if (!r.ok()) {
      EXPECT_FALSE(r.error().empty()) << url;
    }
    // The text overload has no error to hand back, so an unreadable address has to come out as
    // false.
    EXPECT_FALSE(secure_route(std::string_view(url))) << url;
  }
}

TEST(UrlTrust, AnAddressIsShownWithoutItsPassword) {
  // The cut runs from the first ":" of the user part to the last "@" before the path, query or
  // fragment: "a:b@c@host/x" becomes "a@host/x". With no user name the "@" goes as well.
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:pw@host:8080/api", "http://user@host:8080/api"},
      {"https://user@host", "https://user@host"},
      {"https://:pw@host", "https://host"},
      {"http://a:b@c@host/x", "http://a@host/x"},  // whichever "@" a reader takes
      {"user:pw@host", "user@host"},
      {"https://host/p?q=a:b@c#d@e", "https://host/p?q=a:b@c#d@e"},
      {"https://host#@127.0.0.1", "https://host#@127.0.0.1"},
      {"", ""},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(url_without_password(url), shown) << url;
}

}  // namespace
}  // namespace cv
