/*
 * Gives tests what they need to drive a certificates manager: XML elements naming certificate and
 * list files, a recorder of publications, and handshakes over two contexts. The observer installed
 * in the manager appends a time to a shared record on the publishing thread, while the test's
 * thread waits for a count or copies the times out. One mutex guards that record on both sides.
 */
#include "certificates_manager_helper.h"

#include <stdexcept>

#include "common/thread_pool_helper.h"
#include "test_pki_helper.h"
#include "xml/load_file.h"

namespace Kestrova::Testing {

std::shared_ptr<Xml::Section> ProgramSection(const std::string& inner) {
  // The two NUL bytes count in the string's size. Appending the literal "\0\0" as a C string would
  // add nothing.
  const std::string document =
      "<FrontEndServer>" + inner + "</FrontEndServer>" + std::string(2, '\0');
  return Xml::LoadBuffer(document, "FrontEndServer");
}

std::string PairElement(const std::string& certificate, const std::string& list) {
  return "<Pair><Certificate>" + certificate + "</Certificate><RevocationList>" + list +
         "</RevocationList></Pair>";
}

std::string TestPkiPair(const std::string& certificate, const std::string& list) {
  return PairElement(TestPkiPath(certificate), TestPkiPath(list));
}

PublishedContexts::PublishedContexts(Ssl::CertificatesManagerBase& manager) {
  manager.SetPublishObserverForTest(
      [record = record_](const std::shared_ptr<SSL_CTX>& /*context*/) {
        // Taken before locking, so that waiting for the mutex does not make the publication look
        // later.
        const Clock::time_point now = Clock::now();
        const std::lock_guard<std::mutex> lock(record->mutex);
        record->times.push_back(now);
        record->condition.notify_all();
      });
}

bool PublishedContexts::WaitFor(std::size_t count) {
  std::unique_lock<std::mutex> lock(record_->mutex);
  // The predicate is tested before the first sleep, so earlier publications count, and a spurious
  // wake-up does not end the wait.
  return record_->condition.wait_for(lock, kEventTimeout,
                                     [&] { return record_->times.size() >= count; });
}

std::size_t PublishedContexts::Count() {
  const std::lock_guard<std::mutex> lock(record_->mutex);
  return record_->times.size();
}

std::vector<Clock::time_point> PublishedContexts::Times() {
  // Copied under the lock, because the observer may be appending meanwhile.
  const std::lock_guard<std::mutex> lock(record_->mutex);
  return record_->times;
}

TlsPair::Outcome Handshake(const std::shared_ptr<SSL_CTX>& server_context,
                           const std::shared_ptr<SSL_CTX>& client_context) {
  if (!server_context || !client_context) {
    throw std::runtime_error("a handshake needs two contexts");
  }
  TlsPair pair(server_context.get(), client_context.get());
  return pair.Handshake();
}

TlsPair::Outcome HandshakeWithClient(const std::shared_ptr<SSL_CTX>& server_context,
                                     const std::string& client) {
  return Handshake(server_context, MakeTestContext(client + ".crt", client + ".key", {}));
}

}  // namespace Kestrova::Testing
