// Other hosts: the store's hosts file, and the connector that gives a job a
// connected socket to the agent a host's kvnlistener starts for it.
//
// The hosts file ("hosts" in the store, mode 0600) holds one host a line:
//   NAME ADDRESS PORT SERVER-NAME KEY [cert=FILE cert-key=FILE ca=FILE]
// KEY is the pre-shared key in hex ("-" for a host reached by certificate
// only); SERVER-NAME is the name this server gives itself on that link.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/tlslink/job_request.h"
#include "tools/tlslink/tls_link.h"

namespace kvn {

struct HostEntry {
  std::string name;
  std::string address;  // host name or IP address, without brackets
  std::string port;
  std::optional<tlslink::PskKey> key;  // identity = this server's name
  std::string serverName;
  tlslink::CertConfig cert;
  std::string Endpoint() const;  // "ADDRESS:PORT", "[v6]:PORT"
};

struct SealKey;

// In a sealed store the file is sealed with the store's key like a media
// file (one chunk, bound to the store and to session 0, which no session
// is), so that the store's files give nobody the hosts' keys.
class HostsFile {
 public:
  explicit HostsFile(std::string dataDir, const SealKey* seal = nullptr);
  // False with the reason; a missing file is an empty list.
  bool Load(std::vector<HostEntry>* hosts, std::string* error) const;
  // Add or remove under the store's hosts lock; the file is replaced whole.
  bool Add(const HostEntry& h, std::string* error);
  bool Remove(const std::string& name, std::string* error);
  std::optional<HostEntry> Find(const std::string& name, std::string* error) const;
  const std::string& path() const { return path_; }

 private:
  bool Save(const std::vector<HostEntry>& hosts, std::string* error);
  std::string dir_, path_;
  const SealKey* seal_;
};

// One job's link to a host's agent.
class RemoteAgent {
 public:
  RemoteAgent() = default;
  ~RemoteAgent();
  RemoteAgent(const RemoteAgent&) = delete;
  RemoteAgent& operator=(const RemoteAgent&) = delete;

  // Connects, authenticates, asks for the job and, once the listener has
  // started the agent, gives *fd, the connected socket (the caller owns
  // it), and *ssl, the TLS connection on it, or null when kernel TLS makes
  // the socket speak the agent's plain bytes itself. *ssl lives until Close.
  // False with the reason.
  bool Connect(const HostEntry& host, const tlslink::JobRequest& request, int* fd, SSL** ssl, std::string* error);
  // Why the connection ended before the job did, from what the job's
  // connection saw.
  std::string LostReason(const std::string& connectionError) const;
  // Ends the link once the job's own socket is closed.
  void Close();
  bool kernelTls() const { return kernelTls_; }

 private:
  std::string hostText_;
  tlslink::Ctx ctx_;
  tlslink::Ssl ssl_;
  std::optional<tlslink::PskKey> key_;
  int tcpFd_ = -1;
  bool kernelTls_ = false;
};

// kvnserver host add|list|remove.
struct CommandLine;
int RunHostCommand(const CommandLine& cl, const std::string& dataDir, const SealKey* seal);

}  // namespace kvn
