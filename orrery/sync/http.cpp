// The HTTP side of CloudSync: one libcurl easy handle per request, TLS verified against the
// bundle that ships beside the program.
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "orrery/sync/sync.h"
#include "orrery/util/fs.h"
#include "orrery/util/text.h"

namespace orrery {
namespace {

const std::string& user_agent() {
  static const std::string ua = std::string("Orrery/") + APP_VERSION;
  return ua;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStrDeleter {
  void operator()(char* s) const { curl_free(s); }
};

// A file we can use as a bundle: readable and holding at least one certificate.
bool loadable_bundle(const std::string& path) {
  if (path.empty() || !is_file(path)) return false;
  try {
    return read_file(path).find("-----BEGIN CERTIFICATE-----") != std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}

// The TLS settings every request shares: the CA bundle file, or "" for the system's store.
// Settled once; tests may replace it.
struct Tls {
  Mutex mu;
  bool settled GUARDED_BY(mu) = false;
  std::string ca_file GUARDED_BY(mu);
  std::string override_path GUARDED_BY(mu);
};

Tls& tls() {
  static Tls t;
  return t;
}

std::string current_ca_file() {
  Tls& t = tls();
  MutexLock g(t.mu);
  if (!t.settled) {
    std::string want =
        t.override_path.empty() ? join_path(program_dir(), "cacert.pem") : t.override_path;
    t.ca_file = loadable_bundle(want) ? want : std::string();
    t.settled = true;
  }
  return t.ca_file;
}

// The standard phrase, for answers that arrive without one.
std::string reason_for(int status) {
  static const std::pair<int, const char*> kReasons[] = {{400, "Bad Request"},
                                                         {401, "Unauthorized"},
                                                         {402, "Payment Required"},
                                                         {403, "Forbidden"},
                                                         {404, "Not Found"},
                                                         {405, "Method Not Allowed"},
                                                         {408, "Request Timeout"},
                                                         {409, "Conflict"},
                                                         {413, "Request Entity Too Large"},
                                                         {429, "Too Many Requests"},
                                                         {500, "Internal Server Error"},
                                                         {501, "Not Implemented"},
                                                         {502, "Bad Gateway"},
                                                         {503, "Service Unavailable"},
                                                         {504, "Gateway Timeout"}};
  for (const auto& [code, text] : kReasons)
    if (code == status) return text;
  return "";
}

// Never let the token reach a message, whatever a library puts into its texts.
std::string scrub(std::string text, const std::string& secret) {
  if (secret.size() < 4) return text;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
    text.replace(at, secret.size(), "***");
  return text;
}

std::string host_of(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return "";
  std::unique_ptr<char, CurlStrDeleter> own(host);
  return host;
}

// libcurl says only "Could not resolve host"; callers recognise a failed lookup by the
// resolver's own wording, so ask the resolver once more for it.
std::string resolver_text(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = host.empty() ? EAI_NONAME : getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (res) freeaddrinfo(res);
  if (rc == 0) rc = EAI_NONAME;  // it resolves now; report what libcurl met
  std::string text = "[Errno " + std::to_string(rc) + "] " + gai_strerror(rc);
  if (rc == EAI_SYSTEM) text += " (" + std::string(std::strerror(errno)) + ")";
  return text;
}

// The error of a transfer that got no answer, with a kind name as Python's urllib shows it.
[[noreturn]] void fail_transfer(CURL* c, CURLcode code, const char* errbuf, const std::string& url,
                                const std::string& secret) {
  std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(code);
  long os_errno = 0;
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
  std::string kind = "URLError";
  std::string message;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      message = resolver_text(host_of(url));
      break;
    case CURLE_COULDNT_CONNECT:
      message = os_errno ? "[Errno " + std::to_string(os_errno) + "] " +
                               std::strerror(static_cast<int>(os_errno))
                         : detail;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      kind = "TimeoutError";
      message = "timed out (" + detail + ")";
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: {
      // An https address is supported: only a redirect to another scheme can fail this way.
      if (code == CURLE_UNSUPPORTED_PROTOCOL && url.rfind("https://", 0) == 0) {
        message = "the service sent this request on to an address that is not https; refused";
        break;
      }
      kind = "ValueError";
      message = "unknown url type: '" + url + "'";
      break;
    }
    case CURLE_GOT_NOTHING:
      kind = "RemoteDisconnected";
      message = "Remote end closed connection without response";
      break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      kind = os_errno == ECONNRESET ? "ConnectionResetError" : "OSError";
      message = os_errno ? "[Errno " + std::to_string(os_errno) + "] " +
                               std::strerror(static_cast<int>(os_errno))
                         : detail;
      break;
    default:
      message = detail;  // TLS failures: libcurl's text names the certificate problem
  }
  throw KindedError(kind, scrub(message, secret));
}

size_t on_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct HeaderSink {
  std::string reason;
  HttpError::Headers headers;
};

size_t on_header(char* data, size_t size, size_t n, void* out) {
  auto* sink = static_cast<HeaderSink*>(out);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new answer (after a redirect or an interim one): start over.
    sink->headers.clear();
    sink->reason.clear();
    auto sp1 = line.find(' ');
    auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 != std::string_view::npos) sink->reason = std::string(line.substr(sp2 + 1));
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    sink->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

}  // namespace

struct CloudSync::Answer {
  int status = 0;
  std::string reason;
  HttpError::Headers headers;
  std::string body;
};

void CloudSync::set_ca_bundle(const std::string& path) {
  Tls& t = tls();
  MutexLock g(t.mu);
  t.override_path = path;
  t.settled = false;
}

std::string CloudSync::ca_bundle() {
  return current_ca_file();
}

CloudSync::Answer CloudSync::send(const std::string& method, const std::string& url,
                                  const std::vector<std::string>& headers,
                                  const std::optional<std::string>& body,
                                  const std::string& secret) {
  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw KindedError("OSError", "cannot start an HTTP request");
  CURL* c = easy.get();

  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto add_header = [&](const std::string& h) {
    curl_slist* l = curl_slist_append(list.get(), h.c_str());
    if (!l) throw KindedError("MemoryError", "out of memory");
    (void)list.release();
    list.reset(l);
  };
  for (const auto& h : headers) add_header(h);
  add_header("Expect:");  // no 100-continue round trip before a body

  Answer a;
  HeaderSink sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string ca = current_ca_file();

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A service reached over https is never followed to plain http, where the token would cross
  // the network in the clear.
  const bool secure = url.rfind("https://", 0) == 0;
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // HTTP/1.1 keeps the reason phrase that error texts quote.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // The time-out bounds connecting and every silent stretch, not the whole transfer, so a
  // large page on a slow line still arrives.
  const long timeout = timeout_;
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, timeout);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, timeout);
  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent().c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);

  if (method == "GET" && !body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (body || method == "POST") {
      // libcurl reads the body during the transfer: it must stay where it is until then.
      static const std::string kNone;
      const std::string& data = body ? *body : kNone;
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, data.data());
    }
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) fail_transfer(c, rc, errbuf, url, secret);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  a.status = static_cast<int>(status);
  a.reason = sink.reason.empty() ? reason_for(a.status) : sink.reason;
  a.headers = std::move(sink.headers);
  return a;
}

// An error answer as the HttpError its callers handle. Whatever it carries may quote the token
// (an echoing proxy, a debug page): none of it may reach error texts, logs or the panel.
void CloudSync::fail_status(Answer a, const std::string& secret) {
  for (auto& [name, value] : a.headers) value = scrub(std::move(value), secret);
  throw HttpError(a.status, scrub(std::move(a.reason), secret), std::move(a.headers),
                  scrub(std::move(a.body), secret));
}

Json CloudSync::_req(const std::string& method, const std::string& path,
                     const std::optional<Json>& body, const std::optional<std::string>& token) {
  std::string b = base();
  if (b.empty())
    throw UserError(
        "No CORVIDA address yet. Enter the service address in Settings (or deploy the service "
        "with cloudflare/setup).");
  std::optional<std::string> data;
  if (body) data = dump_json(_deep_text(*body));
  std::string tok = token ? *token : this->token();
  std::vector<std::string> headers = {"content-type: application/json"};
  if (!tok.empty()) headers.push_back("authorization: Bearer " + tok);

  Answer a = send(method, b + path, headers, data, tok);
  if (a.status < 200 || a.status >= 300) fail_status(std::move(a), tok);
  if (a.body.empty()) return nullptr;
  try {
    return parse_json(a.body);
  } catch (const std::exception& e) {
    throw KindedError("JSONDecodeError", scrub(e.what(), tok));
  }
}

std::string CloudSync::_bytes(const std::string& method, const std::string& path,
                              const std::optional<std::string>& data,
                              const std::string& content_type) {
  std::string tok = token();
  std::vector<std::string> headers;
  if (!tok.empty()) headers.push_back("authorization: Bearer " + tok);
  // Without data there is no content type; "Content-Type:" stops libcurl adding a form one.
  headers.push_back(data ? "content-type: " + content_type : std::string("Content-Type:"));
  Answer a = send(method, base() + path, headers, data, tok);
  if (a.status < 200 || a.status >= 300) fail_status(std::move(a), tok);
  return std::move(a.body);
}

}  // namespace orrery
