// The command line of rpc_load.
#include <cerrno>
#include <cstdlib>

#include "common.h"

namespace Kestrova::RpcLoad {
namespace {

// A whole decimal number, or -1.
long Number(const std::string& text) {
  // Text that is empty or has trailing characters, such as "12x", gives -1. Text such as "-5"
  // still parses and returns -5, so callers rely on their own range checks to turn away bad text
  // and negative numbers alike.
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  return text.empty() || *end != '\0' ? -1 : value;
}

}  // namespace

// Nothing ties this text to ReadSettings, so a new option, request name or default has to be
// entered in both by hand.
int Usage() {
  std::fprintf(
      stderr,
      "Usage: rpc_load --port <port> [--host 127.0.0.1] [--connections 1] [--depth 1]\n"
      "                [--threads 1] [--seconds 2] [--payload 12] [--path <path>] [--sub <sub>]\n"
      "                [--request echo|size|read|list|create|append|delete|cycle|idle|\n"
      "                           http|http-idle|http-get|http-put] [--arrival all|one]\n"
      "                [--offset 0] [--size <bytes>] [--prefix <prefix>]\n"
      "                [--bytes <n>] [--sample <bytes>] [--message 65536]\n"
      "                [--tls <1.0|1.1|1.2|1.3> --certificate <file> --key <file>\n"
      "                 [--ciphers <list>] [--suites <list>]]\n");
  return 2;
}

// Reads name and value pairs in any order, then checks how they fit together once the loop is
// done, since --request may come after the options it governs. Returns nullopt at the first
// mistake. A repeated option overwrites the earlier value.
std::optional<Settings> ReadSettings(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--host") {
      settings.host = value;
    } else if (name == "--port") {
      const long port = Number(value);
      // An unusable port, such as 70000 or "abc", becomes 0, which the check after the loop
      // rejects.
      settings.port = port > 0 && port < 65536 ? static_cast<uint16_t>(port) : 0;
    } else if (name == "--connections") {
      settings.connections = static_cast<int>(Number(value));
    } else if (name == "--depth") {
      settings.depth = static_cast<int>(Number(value));
    } else if (name == "--threads") {
      settings.threads = static_cast<int>(Number(value));
    } else if (name == "--seconds") {
      char* end = nullptr;
      settings.seconds = std::strtod(value.c_str(), &end);
      // An empty value passes here with 0 seconds, and the check after the loop rejects it.
      if (*end != '\0') {
        return std::nullopt;
      }
      settings.seconds_set = true;
    } else if (name == "--offset" || name == "--size") {
      char* end = nullptr;
      // strtoull reports overflow through errno and leaves it alone on success, so an old error
      // would otherwise look like a bad number.
      errno = 0;
      const unsigned long long number = std::strtoull(value.c_str(), &end, 10);
      // strtoull accepts a minus sign and wraps, so "-1" would turn into the largest unsigned
      // value without the test for '-'.
      if (value.empty() || value[0] == '-' || *end != '\0' || errno != 0) {
        return std::nullopt;
      }
      (name == "--offset" ? settings.offset : settings.size) = number;
      (name == "--offset" ? settings.offset_set : settings.size_set) = true;
    } else if (name == "--payload") {
      const long payload = Number(value);
      if (payload < 0) {
        return std::nullopt;
      }
      settings.payload = static_cast<std::size_t>(payload);
      settings.payload_set = true;
    } else if (name == "--request") {
      if (value != "echo" && value != "size" && value != "read" && value != "list" &&
          value != "create" && value != "append" && value != "delete" && value != "cycle" &&
          value != "idle" && value != "http" && value != "http-idle" && value != "http-get" &&
          value != "http-put") {
        return std::nullopt;
      }
      // The idle mode's one request per connection is a GetFileSize.
      settings.file_size = value == "size" || value == "idle";
      // http-idle sets both idle and http; idle sets idle and file_size. Every flag is assigned
      // again here, so a second --request leaves nothing of the first, and echo is the case where
      // all are false.
      settings.idle = value == "idle" || value == "http-idle";
      settings.delete_file = value == "delete";
      settings.cycle = value == "cycle";
      settings.http_get = value == "http-get";
      settings.http_put = value == "http-put";
      settings.read = value == "read";
      settings.list = value == "list";
      settings.create = value == "create";
      settings.append = value == "append";
      settings.http = value == "http" || value == "http-idle";
    } else if (name == "--arrival") {
      if (value != "all" && value != "one") {
        return std::nullopt;
      }
      settings.one_at_a_time = value == "one";
      settings.arrival_set = true;
    } else if (name == "--bytes") {
      const long bytes = Number(value);
      // Zero passes here, because cycle accepts it; append and http-put reject it below.
      if (bytes < 0) {
        return std::nullopt;
      }
      settings.bytes = static_cast<uint64_t>(bytes);
      settings.bytes_set = true;
    } else if (name == "--sample") {
      const long sample = Number(value);
      if (sample < 1) {
        return std::nullopt;
      }
      settings.sample = static_cast<std::size_t>(sample);
    } else if (name == "--message") {
      const long message = Number(value);
      // The upper bound is inclusive: 1073741824 is accepted.
      if (message <= 0 || message > (1L << 30)) {
        return std::nullopt;
      }
      settings.message = static_cast<std::size_t>(message);
    } else if (name == "--path") {
      settings.path = value;
      settings.path_set = true;
    } else if (name == "--prefix") {
      settings.prefix = value;
      settings.prefix_set = true;
    } else if (name == "--sub") {
      settings.sub = value;
      settings.sub_set = true;
    } else if (name == "--tls") {
      settings.tls = true;
      const char* const names[] = {"1.0", "1.1", "1.2", "1.3"};
      const int versions[] = {TLS1_VERSION, TLS1_1_VERSION, TLS1_2_VERSION, TLS1_3_VERSION};
      // Zero marks a name not found in the table, so an unknown version fails just below.
      settings.version = 0;
      for (int k = 0; k < 4; ++k) {
        if (value == names[k]) {
          settings.version = versions[k];
        }
      }
      if (settings.version == 0) {
        return std::nullopt;
      }
    } else if (name == "--certificate") {
      settings.certificate = value;
    } else if (name == "--key") {
      settings.key = value;
    } else if (name == "--ciphers") {
      settings.ciphers = value;
    } else if (name == "--suites") {
      settings.suites = value;
    } else {
      return std::nullopt;
    }
  }
  // With the program name counted, complete pairs make argc odd. For "rpc_load --port 80 --depth"
  // argc is 4: the loop never looks at --depth, and the even count rejects the line.
  if (argc % 2 == 0 || settings.port == 0 || settings.connections < 1 || settings.depth < 1 ||
      settings.threads < 1 || settings.seconds <= 0 || (settings.arrival_set && !settings.idle)) {
    return std::nullopt;
  }
  // From here append, http-put, cycle and http each check their own options and return, so the
  // rules further down don't apply to them.
  if (settings.append) {
    if (settings.bytes == 0 || !settings.path_set || settings.payload_set) {
      return std::nullopt;
    }
    return settings;
  }
  const bool sized = settings.offset_set || settings.size_set;
  if (settings.http_put) {
    // A PUT takes a URL path: no sub.
    if (settings.bytes == 0 || !settings.path_set || settings.sub_set || settings.payload_set ||
        settings.prefix_set || sized) {
      return std::nullopt;
    }
    return settings;
  }
  if (settings.cycle) {
    if (!settings.path_set || settings.payload_set || settings.prefix_set || sized) {
      return std::nullopt;
    }
    // Tests bytes_set rather than the value, so an explicit --bytes 0 is kept.
    if (!settings.bytes_set) {
      settings.bytes = 4096;
    }
    return settings;
  }
  // Covers http-idle as well. The path is optional here, unlike in the other modes that use one.
  if (settings.http) {
    if (settings.payload_set || settings.sub_set || settings.prefix_set || settings.offset_set ||
        settings.size_set) {
      return std::nullopt;
    }
    if (!settings.path_set) {
      settings.path = "/";
    }
    return settings;
  }
  // Options of the other request are mistakes, not something to ignore.
  const bool file_request = settings.file_size || settings.read || settings.create ||
                            settings.delete_file || settings.http_get;
  // Three cases: list needs a prefix and takes no path, sub or payload; file requests need a path,
  // may have a sub, and take no prefix or payload; echo may have only the payload. Plain idle
  // counts as a file request through file_size, so it needs a path too.
  if (settings.list
          ? settings.payload_set || settings.path_set || settings.sub_set || !settings.prefix_set
      : file_request ? settings.payload_set || !settings.path_set || settings.prefix_set
                     : settings.path_set || settings.sub_set || settings.prefix_set) {
    return std::nullopt;
  }
  const bool ranged = settings.read || settings.http_get;
  // read and http-get need --size and a depth of 1, while --offset stays optional. For the rest,
  // either range option is an error, so "--request size --size 10" is rejected.
  if (ranged ? !settings.size_set || settings.depth != 1 : sized) {
    return std::nullopt;
  }
  if (settings.http_get && settings.sub_set) {
    return std::nullopt;
  }
  // An explicit --seconds wins over this longer default.
  if (ranged && !settings.seconds_set) {
    settings.seconds = 60;
  }
  return settings;
}

}  // namespace Kestrova::RpcLoad
