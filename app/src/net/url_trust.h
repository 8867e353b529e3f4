// Where an address really leads, read by libcurl's own URL parser with the
// flags a transfer uses (a bare "host:port/path" guesses its scheme, "http:/h"
// is taken as http://h), and the one rule of trust: a key, token or password
// goes, and a signing key is taken, only over https or over plain http to
// this machine, where nobody on the way can read or replace it.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace cv {

struct UrlReading {
  std::string scheme;  // lower case, as curl would speak it
  std::string host;    // as curl reads it; IPv6 in brackets
  bool loopback = false;  // localhost, 127.0.0.0/8 or ::1
  // A user or password written into the address: curl sends them by itself
  // as a Basic Authorization header, so they count as a secret.
  bool credentials = false;
};

// The address as a transfer would read it, or curl's reason it cannot.
Result<UrlReading> read_url(std::string_view url);

// The address as it may be shown: a password written into it is left out
// (a user name stays); everything else as written.
std::string url_without_password(std::string_view url);

// https to any host; http only to this machine.
bool secure_route(const UrlReading& url);
// False as well for an address curl cannot read.
bool secure_route(std::string_view url);

}  // namespace cv
