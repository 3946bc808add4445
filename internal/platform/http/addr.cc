// Address literals, by the system's own parser.
#include <arpa/inet.h>

#include "internal/platform/http/http.h"

namespace vorn::platform::http {

bool IsIPv4Literal(const std::string& s) {
  in_addr a;
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool IsIPv6Literal(const std::string& s) {
  in6_addr a;
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

}  // namespace vorn::platform::http
