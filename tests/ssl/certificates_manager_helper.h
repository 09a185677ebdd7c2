#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "common/clock.h"
#include "common/xmlloader.h"
#include "ssl/certificates_manager.h"
#include "tls_pair_helper.h"

namespace Kestrova::Testing {

// The program's section "FrontEndServer" holding the elements `inner`, read by the real
// parser as from a configuration file.
std::shared_ptr<Xml::Section> ProgramSection(const std::string& inner);

// A "Pair" element naming the files `certificate` and `list` (full paths).
std::string PairElement(const std::string& certificate, const std::string& list);

// As PairElement, for two test_pki names.
std::string TestPkiPair(const std::string& certificate, const std::string& list);

// Records every context that a manager publishes, from whatever thread publishes it. The
// record is shared with the manager's observer, so it may go before the manager stops.
class PublishedContexts {
 public:
  // Installs the observer; call before the manager starts.
  explicit PublishedContexts(Ssl::CertificatesManagerBase& manager);

  // Waits until `count` contexts have been published in all; false after kEventTimeout.
  bool WaitFor(std::size_t count);

  std::size_t Count();

  // When each publication happened, in order.
  std::vector<Clock::time_point> Times();

 private:
  struct Record {
    std::mutex mutex;
    std::condition_variable condition;
    std::vector<Clock::time_point> times;
  };

  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

// A handshake between a server with `server_context` and a client with `client_context`,
// each side checked as the server checks it.
TlsPair::Outcome Handshake(const std::shared_ptr<SSL_CTX>& server_context,
                           const std::shared_ptr<SSL_CTX>& client_context);

// A handshake of `server_context` with a client presenting the test_pki certificate
// `client` (its ".crt" and ".key" files) that does not check the server.
TlsPair::Outcome HandshakeWithClient(const std::shared_ptr<SSL_CTX>& server_context,
                                     const std::string& client);

}  // namespace Kestrova::Testing
