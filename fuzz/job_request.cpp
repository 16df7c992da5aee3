// The job request line a listener reads from an authenticated server, and
// the addresses kvnserver and kvnlistener read from their command lines.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/tlslink/job_request.h"
#include "tools/tlslink/tls_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  tlslink::JobRequest r;
  std::string err;
  if (tlslink::ParseRequest(text, &r, &err)) {
    // What was accepted encodes back to a request that is accepted the same.
    std::string again = tlslink::EncodeRequest(r);
    again.pop_back();
    tlslink::JobRequest r2;
    if (!tlslink::ParseRequest(again, &r2, &err) || r2.args != r.args || r2.serverInfo != r.serverInfo) __builtin_trap();
  }
  std::string host, port;
  if (tlslink::SplitHostPort(text, &host, &port, "7461", &err) && (host.empty() || port.empty())) __builtin_trap();
  return 0;
}
