/*
 * Sends a user's instruction and terminal context to a chat-completion service over libcurl and
 * returns the parsed command plan. RequestCommand checks its input, derives the endpoint from the
 * base URL, builds the JSON body and borrows an easy handle for one blocking transfer, whose
 * callbacks fill an Exchange on its stack. The result then passes three gates in order: transfer
 * error, HTTP status, answer format. Handles are parked in idle_ under mu_ between requests so
 * that connections can be reused. Error texts that quote the service or libcurl go through scrub
 * first.
 */
#include "ai/service.h"

#include <curl/curl.h>
#include <string.h>

#include <algorithm>
#include <cctype>

#include "ai/plan.h"
#include "base/json.h"

namespace vt::ai {

// The key names in this shape are the ones parseCommandResponse looks up; renaming one here
// without the other would quietly lose that field.
const char* const kSystemPrompt =
    "You are Vantrel Terminal's AI command planner.\n"
    "Return only strict JSON with this shape:\n"
    "{\"summary\":\"short explanation\",\"commands\":[{\"command\":\"shell command\",\"reason\":\"why this command is "
    "needed\",\"risk\":\"low|medium|high\"}]}\n"
    "Do not wrap JSON in markdown.\n"
    "Do not execute anything.\n"
    "Only propose commands for the selected terminal session.\n"
    "Prefer short, inspect-before-change commands.\n"
    "Do not include passwords, API keys, private keys, or other secrets.\n"
    "If the user request is unclear or unsafe, return an empty commands array and explain why in summary.";

namespace {

constexpr size_t kIdleHandles = 4;

void globalInit() {
  // curl_global_init is not thread-safe on every build; once, before any
  // request thread uses a handle.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lowerASCII(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  // A part as text; empty when absent.
  std::string get(CURLUPart part, unsigned flags = 0) const {
    // libcurl allocates the text, so it is copied and released with curl_free rather than free.
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || !out) return "";
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// The text form of a URL that could not be parsed, with anything that looks
// like user information between "//" and the host taken out.
std::string stripUserInfoText(const std::string& text) {
  auto start = text.find("//");
  if (start == std::string::npos) return text;
  start += 2;
  auto end = text.find_first_of("/?#", start);
  if (end == std::string::npos) end = text.size();
  auto at = text.rfind('@', end - 1);
  if (at == std::string::npos || at < start) return text;
  return text.substr(0, start) + text.substr(at + 1);
}

// Secret text in an error: the key, should the service (or anything on the
// way) quote it back.
std::string scrub(std::string text, const std::string& key) {
  // The length test also keeps out an empty key, which would match at every position and keep the
  // loop below running forever.
  if (key.size() < 4) return text;
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), "[redacted]");
    // Ten is the length of "[redacted]". Stepping over it keeps a key that occurs inside the
    // replacement from being found again without end.
    at += 10;
  }
  return text;
}

// Header values may not hold control characters: a line break in the key
// would start a header line of its own.
bool validHeaderValue(const std::string& v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

struct Exchange {
  std::string body;
  bool truncated = false;
  const Context* ctx = nullptr;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  // The body never grows past kMaxAnswerBytes, so this subtraction cannot wrap. With 4194000 bytes
  // held, room is 304: a chunk of 1000 adds 304 and stops the transfer, while one of exactly 304
  // is accepted.
  size_t room = kMaxAnswerBytes - ex->body.size();
  if (len > room) {
    // The rest of the answer is not read: the transfer stops here and what
    // arrived is judged as it is.
    ex->body.append(data, room);
    ex->truncated = true;
    // Any count other than len makes libcurl end with CURLE_WRITE_ERROR; the truncated flag is
    // what lets RequestCommand tell this stop from a real failure.
    return 0;
  }
  ex->body.append(data, len);
  return len;
}

// A nonzero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, so a cancelled context ends
// the transfer at the next progress call, not at once.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  return ex->ctx && ex->ctx->cancelled() ? 1 : 0;
}

struct HeaderList {
  curl_slist* list = nullptr;
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
  ~HeaderList() {
    // The list holds the key; it is overwritten before it is released.
    for (curl_slist* p = list; p; p = p->next)
      if (p->data) explicit_bzero(p->data, strlen(p->data));
    curl_slist_free_all(list);
  }
};

}  // namespace

Result<std::string> requestEndpoint(const models::AISettings& settings) {
  std::string base = trimSpace(settings.BaseURL);
  if (base.empty()) return fail("AI API base URL is required");
  auto invalid = [&] { return fail("AI API base URL is invalid: " + stripUserInfoText(base)); };
  UrlHandle u;
  // The flag lets the parser accept schemes libcurl does not know, leaving the decision to the
  // test below. A base without a scheme, such as "example.com/v1", fails here, as no default is
  // filled in.
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return invalid();
  std::string scheme = lowerASCII(u.get(CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") return invalid();
  if (u.get(CURLUPART_HOST).empty()) return invalid();

  std::string path = u.get(CURLUPART_PATH);
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string provider = lowerASCII(trimSpace(settings.Provider));
  std::string endpoint;
  if (endsWith(path, "/chat/completions")) {
    endpoint = path;
  } else if (provider == "deepseek") {
    if (endsWith(path, "/v1")) path.resize(path.size() - 3);
    endpoint = path + "/chat/completions";
  } else if (endsWith(path, "/v1")) {
    endpoint = path + "/chat/completions";
  } else {
    endpoint = path + "/v1/chat/completions";
  }
  if (curl_url_set(u.h, CURLUPART_PATH, endpoint.c_str(), 0) != CURLUE_OK) return invalid();
  std::string out = u.get(CURLUPART_URL);
  if (out.empty()) return invalid();
  return out;
}

std::string endpointForDisplay(const std::string& url) {
  UrlHandle u;
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return stripUserInfoText(url);
  // Setting a part to null removes it from the URL.
  curl_url_set(u.h, CURLUPART_USER, nullptr, 0);
  curl_url_set(u.h, CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.h, CURLUPART_OPTIONS, nullptr, 0);
  std::string out = u.get(CURLUPART_URL);
  return out.empty() ? stripUserInfoText(url) : out;
}

// The fields go in as they are, with no trimming or size limit, so a caller has to shorten the
// terminal context beforehand.
std::string userPrompt(const models::AICommandRequest& req) {
  return "User instruction:\n" + req.Message + "\n\nSelected session:\nID: " + req.SessionID +
         "\nTitle: " + req.SessionTitle + "\nSubtitle: " + req.SessionSubtitle + "\n\nRecent terminal output:\n" +
         req.TerminalContext;
}

std::string chatRequestBody(const std::string& model, const models::AICommandRequest& req) {
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = Json::array({
      Json{{"role", "system"}, {"content", kSystemPrompt}},
      Json{{"role", "user"}, {"content", userPrompt(req)}},
  });
  body["temperature"] = 0.1;
  body["response_format"] = Json{{"type", "json_object"}};
  // Invalid UTF-8 (a cut character, binary output) is sent as U+FFFD, so
  // the body is always valid JSON.
  auto text = dumpJSON(body);
  return text ? *text : std::string();
}

struct Service::Handle {
  CURL* easy = curl_easy_init();
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
  }
};

Service::Service(std::chrono::milliseconds limit) : limit_(limit) { globalInit(); }
// Defined here, where Handle is a complete type, because destroying the parked unique_ptrs needs
// its destructor.
Service::~Service() = default;

std::unique_ptr<Service::Handle> Service::takeHandle() {
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  // Made outside the lock, so other requests need not wait for it. The inner pointer may be null,
  // which the caller has to test.
  return std::make_unique<Handle>();
}

void Service::giveBack(std::unique_ptr<Handle> h) {
  // Reset keeps the handle's connection cache; every option goes back to
  // its default, the key's header included.
  curl_easy_reset(h->easy);
  // The handle must have a non-null easy pointer and must not be used by the caller afterwards, as
  // another thread may take it at once. With four already parked, it is destroyed together with
  // its connections.
  std::lock_guard lk(mu_);
  if (idle_.size() < kIdleHandles) idle_.push_back(std::move(h));
}

Result<models::AICommandResponse> Service::RequestCommand(const Context& ctx, const models::AISettings& settings,
                                                          const std::string& key,
                                                          const models::AICommandRequest& req) {
  if (!settings.Enabled) return fail("AI assistant is disabled");
  if (trimSpace(key).empty()) return fail("AI API key is not configured");
  if (trimSpace(settings.BaseURL).empty()) return fail("AI API base URL is required");
  if (trimSpace(settings.Model).empty()) return fail("AI model name is required");
  if (trimSpace(req.Message).empty()) return fail("AI instruction is required");

  auto endpoint = requestEndpoint(settings);
  if (!endpoint) return fail(endpoint.error());
  const std::string shown = endpointForDisplay(*endpoint);
  // Tested before a handle is borrowed, so this early return has nothing to give back.
  if (!validHeaderValue(key)) return fail("Post \"" + shown + "\": invalid header field value for \"Authorization\"");

  const std::string body = chatRequestBody(settings.Model, req);
  auto handle = takeHandle();
  if (!handle->easy) return fail("Post \"" + shown + "\": cannot make an HTTP client");
  CURL* c = handle->easy;

  HeaderList headers;
  // The list, like the body, the URL's error buffer and the Exchange, belongs to this call;
  // libcurl keeps only a pointer to it, so it must outlive the transfer.
  headers.add("Authorization: Bearer " + key);
  headers.add("Content-Type: application/json");
  // No "Expect: 100-continue" round trip before the body.
  headers.add("Expect:");

  Exchange ex;
  ex.ctx = &ctx;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, endpoint->c_str());
  // Keeps libcurl from using signals for timeouts, which would be unsafe with requests on several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "vantrel-terminal/1.0");
  // Covers the whole transfer, redirects included; libcurl takes 0 as no limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Custom Authorization headers go only to the host (and port and scheme)
  // they were set for; a redirect elsewhere arrives without the key.
  curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  // Progress calls are off by default; without this line onProgress would never run and cancelling
  // would have no effect.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The status is read before this, while the handle is still ours. The reset inside also drops
  // the pointers to body, headers, ex and errbuf, so a parked handle never refers to locals that
  // are gone.
  giveBack(std::move(handle));

  // A transfer stopped at the size limit goes on as if complete: its status is checked next, and a
  // body cut in the middle of its JSON then fails in decodeChatAnswer.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ex.truncated)) {
    std::string why;
    if (rc == CURLE_ABORTED_BY_CALLBACK)
      why = "context canceled";
    else
      why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // Only a timeout gets its own error kind; a cancelled request is Generic and can be told apart
    // by its text alone.
    return fail(scrub("Post \"" + shown + "\": " + why, key),
                rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Generic);
  }
  if (status < 200 || status > 299)
    return fail(scrub("AI API request failed at " + shown + ": " + summarizeAPIError(status, ex.body), key));

  auto answer = decodeChatAnswer(ex.body);
  if (!answer)
    return fail(scrub("AI API did not return OpenAI-compatible JSON from " + shown + ": " +
                          summarizeResponseBody(ex.body),
                      key));
  // No choices at all ends here. A choice with empty content goes on instead and is refused by
  // parseCommandResponse as invalid command JSON.
  if (!answer->has_value()) return fail("AI API returned no choices");
  auto plan = parseCommandResponse(trimSpace(**answer));
  return plan;
}

}  // namespace vt::ai
