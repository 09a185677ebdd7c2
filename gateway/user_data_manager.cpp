#include "gateway/user_data_manager.h"

#include <limits>
#include <utility>

#include "common/exception.h"

namespace Kestrova {
namespace {

// The quota in bytes of an unstructuredAddress text: an optional '@', then MiB.
int64_t ReadQuota(const std::string& text) {
  std::size_t at = 0;
  if (at < text.size() && text[at] == '@') {
    ++at;
  }
  while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) {
    ++at;
  }
  // A stream takes a '+' as it does, and a '-' as the negation of an unsigned number, which
  // would turn "-5" into nearly 2^64 MiB: an unlimited quota. A negative quota is none at all.
  if (at < text.size() && text[at] == '+') {
    ++at;
  }
  constexpr uint64_t kLargestMebibytes = uint64_t{std::numeric_limits<int64_t>::max()} >> 20;
  uint64_t mebibytes = 0;
  bool beyond = false;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    mebibytes = mebibytes * 10 + static_cast<uint64_t>(text[at] - '0');
    if (mebibytes > kLargestMebibytes) {
      beyond = true;
      break;
    }
  }
  return beyond ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(mebibytes << 20);
}

bool IsUnlimitedName(const std::string& name) {
  return name == "Web access client" || name == "Front End Server";
}

// Whether the common name's head, its text before the first "::", is one folder name that
// stays one: every name of the tenant lies under it, and "::" becomes "/" on the way to the
// plug-in. An empty head, "." or "..", a '/' or NUL inside, or a ':' at either end (which
// joins the separator that follows into a longer run of colons) would put the tenant's root
// somewhere else: above its folder, inside another tenant's, or the same as another's.
bool IsSafeHead(const std::string& common_name) {
  const std::string head = common_name.substr(0, common_name.find(GetNameSeparator()));
  return !head.empty() && head != "." && head != ".." &&
         head.find_first_of(std::string("/\0", 2)) == std::string::npos && head.front() != ':' &&
         head.back() != ':';
}

}  // namespace

const std::string& GetNameSeparator() {
  static const std::string kSeparator = "::";
  return kSeparator;
}

const std::string& GetDataStreamName() {
  static const std::string kName = "data";
  return kName;
}

UserDataManager::UserDataManager(std::string prefix, std::string second_prefix, std::string email,
                                 std::string serial, std::string peer)
    : prefix_(std::move(prefix)),
      second_prefix_(std::move(second_prefix)),
      email_(std::move(email)),
      serial_(std::move(serial)),
      peer_(std::move(peer)) {}

std::string UserDataManager::MakeUserPath(const std::string& path, const std::string& sub) const {
  if (sub.empty()) {
    return prefix_ + path + second_prefix_;
  }
  if (!prefix_.empty() && second_prefix_.empty()) {
    const std::string head = GetPrefixHead();
    if (head.find('#') == std::string::npos) {
      return head + path + GetNameSeparator() + sub;
    }
    return head + sub + GetNameSeparator() + path;
  }
  return prefix_ + path + GetNameSeparator() + sub;
}

std::string UserDataManager::GetPrefixHead() const {
  const std::size_t separator = prefix_.find(GetNameSeparator());
  if (separator == std::string::npos) {
    return prefix_;
  }
  return prefix_.substr(0, separator + GetNameSeparator().size());
}

bool UserDataManager::IsPlainPrefixHead() const {
  const std::string head = GetPrefixHead();
  return !head.empty() && head.find('#') == std::string::npos;
}

FesUserDataManager::FesUserDataManager(Ssl::Socket& stream)
    : FesUserDataManager(stream.GetUserData(), stream.GetPeer().GetAddress()) {}

FesUserDataManager::FesUserDataManager(const Ssl::CertificateUserData& certificate,
                                       std::string peer)
    : UserDataManager("", "", certificate.emailAddress, certificate.serialNumber, std::move(peer)) {
  if (certificate.commonName.empty()) {
    throw ErrorT<0x9800C8>(__LINE__, KESTROVA_SOURCE_TEXT, KESTROVA_TEXT("FesUserDataManager"),
                           KESTROVA_TEXT("'Common Name' is missing in certificate."));
  }
  if (IsUnlimitedName(certificate.commonName)) {
    quota_ = -1;
    return;
  }
  if (!IsSafeHead(certificate.commonName)) {
    throw ErrorT<0x9800C8>(__LINE__, KESTROVA_SOURCE_TEXT, KESTROVA_TEXT("FesUserDataManager"),
                           KESTROVA_TEXT("'Common Name' is not a folder name in certificate."));
  }
  quota_ = ReadQuota(certificate.unstructuredAddress);
  prefix_ = certificate.commonName + GetNameSeparator();
  if (!certificate.unstructuredName.empty()) {
    second_prefix_ = GetNameSeparator() + certificate.unstructuredName;
  }
}

}  // namespace Kestrova
