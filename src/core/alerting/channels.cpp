/*
 * Turns one alarm message into a webhook POST or a mail and sends it with libcurl, blocking the
 * caller until the transfer ends, times out or is cancelled. Both senders follow the same path:
 * check the settings, parse the address with libcurl's own parser, fill a fresh handle with the
 * shared options, perform, and turn the result into a SendOutcome. Error text that comes from
 * libcurl or the server goes through masked before it is returned. Between sends nothing is kept
 * but the one-time libcurl setup and a random generator per thread.
 */
#include "core/alerting/channels.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace nimbrel::alerting {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxReply = 64 * 1024;  // what is kept of a service's answer

void global_init() {
    // Before the first handle, once: curl_global_init is not safe beside other threads' use.
    static std::once_flag once;
    // A second thread arriving during the first call waits here until the setup has finished.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
// Freeing from the head frees the whole chain, so owning the head is enough.
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using CurlList = std::unique_ptr<curl_slist, ListDeleter>;

// Adds a copy of `item` at the end of the list; on an empty list the new node becomes the head.
void append(CurlList& list, const std::string& item) {
    curl_slist* grown = curl_slist_append(list.get(), item.c_str());
    // For a list that already has nodes, `grown` is the head it already owns. Without the release,
    // reset would free the very chain it is given.
    if (grown != nullptr) {
        (void)list.release();
        list.reset(grown);
    }
}

std::string base64(const unsigned char* data, std::size_t size) {
    // Four characters for every three bytes begun, plus the NUL that EVP_EncodeBlock writes: a
    // 32-byte digest needs 4 * 11 + 1 = 45.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data,
                                  static_cast<int>(size));
    // Drops the NUL and keeps the characters written, 44 for a 32-byte digest.
    out.resize(static_cast<std::size_t>(std::max(0, written)));
    return out;
}

std::string base64(const std::string& text) {
    return base64(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

std::string hmac_sha256_base64(const std::string& key, const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length);
    return base64(digest, length);
}

// Percent-encodes every byte outside the unreserved set, in upper-case hex. Base64 needs this in a
// query: "+" becomes "%2B", "/" becomes "%2F" and "=" becomes "%3D".
std::string url_encode(const std::string& text) {
    std::string out;
    // Unsigned, because isalnum is undefined for negative values and bytes of UTF-8 text may be
    // negative as plain char.
    for (unsigned char c : text) {
        if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, UrlDeleter>;

// `url` parsed as libcurl will use it; null when it is not an address libcurl takes.
CurlUrl parse_url(const std::string& url) {
    // With flags 0 libcurl neither guesses nor adds a scheme, so an address without one is
    // refused.
    CurlUrl parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return nullptr;
    }
    return parsed;
}

// Copies one part out and frees libcurl's buffer. A part that is absent and one that cannot be
// read both give "", so callers test for emptiness only.
std::string url_part(CURLU* url, CURLUPart what, unsigned int flags = 0) {
    char* part = nullptr;
    if (curl_url_get(url, what, &part, flags) != CURLUE_OK || part == nullptr) return "";
    std::string text(part);
    curl_free(part);
    return text;
}

// A literal address of this machine (127.0.0.0/8, ::1) or "localhost", which libcurl resolves
// to those itself. A name that only begins like one ("127.0.0.1.example.com") is not one.
bool loopback_host(std::string host) {
    // An IPv6 host carries brackets in an address, and inet_pton refuses them: "[::1]" is tested
    // as "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    std::string lower = host;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// True for a part of an address that may be a token: a robot's key in the path is long, or
// mixes letters and digits ("hook", "v2", "send" are not).
bool token_like(const std::string& part) {
    // Sixteen bytes are enough by themselves, eight to fifteen need a digit: "robot123" counts,
    // "messages" does not.
    return part.size() >= 16 ||
           (part.size() >= 8 && std::any_of(part.begin(), part.end(), [](unsigned char c) {
                return std::isdigit(c) != 0;
            }));
}

// Undoes percent-encoding, returning the text as it was when libcurl cannot. The length comes from
// `size`, since a decoded "%00" would end a C string early.
std::string url_decoded(const std::string& text) {
    int size = 0;
    char* decoded = curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &size);
    if (decoded == nullptr) return text;
    std::string out(decoded, static_cast<std::size_t>(size));
    curl_free(decoded);
    return out;
}

// What of a webhook address must not be seen, however a text carries it: the whole address,
// its login, every value of its query and the path's token-like segments, as written and
// decoded (a service that repeats the request line shows only the path and the query).
std::vector<std::string> address_secrets(const std::string& url) {
    // The whole address is kept even when it does not parse, so there is something to mask in that
    // case too.
    std::vector<std::string> secrets = {url};
    CurlUrl parsed = parse_url(url);
    if (!parsed) return secrets;
    std::vector<std::string> parts = {url_part(parsed.get(), CURLUPART_USER),
                                      url_part(parsed.get(), CURLUPART_PASSWORD)};
    std::string query = url_part(parsed.get(), CURLUPART_QUERY);
    // Walks the items between "&" signs: "a=abcdef&b=1" gives the values "abcdef" and "1". An item
    // without "=" is taken whole. At the last item `end` is the query's size, so `start` passes it
    // and the loop ends.
    for (std::size_t start = 0; start <= query.size();) {
        std::size_t end = std::min(query.find('&', start), query.size());
        std::string item = query.substr(start, end - start);
        std::size_t equals = item.find('=');
        std::string value = equals == std::string::npos ? item : item.substr(equals + 1);
        // Values under six bytes are left out: masking a value such as "1" would blot out that
        // digit all over an error text.
        if (value.size() >= 6) parts.push_back(value);
        start = end + 1;
    }
    std::string path = url_part(parsed.get(), CURLUPART_PATH);
    // The same walk over "/"; the empty piece before the leading slash is not token-like and drops
    // out.
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = std::min(path.find('/', start), path.size());
        std::string segment = path.substr(start, end - start);
        if (token_like(segment)) parts.push_back(segment);
        start = end + 1;
    }
    for (const std::string& part : parts) {
        if (part.empty()) continue;
        secrets.push_back(part);
        // A text may carry a part in another spelling than the address does: "%2b" is also listed
        // as "+" and, encoded again, as "%2B".
        std::string decoded = url_decoded(part);
        if (decoded != part) secrets.push_back(decoded);
        std::string encoded = url_encode(decoded);
        if (encoded != part) secrets.push_back(encoded);
    }
    return secrets;
}

// `text` with every non-empty secret replaced by "***", the longest first (an address is
// masked whole before its parts).
std::string masked(std::string text, std::vector<std::string> secrets) {
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        for (std::size_t at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at)) {
            text.replace(at, secret.size(), "***");
        }
    }
    return text;
}

// Keeps the first kMaxReply bytes but reports the full count even when it drops data: libcurl
// takes any other count as a write error and fails the transfer.
size_t collect_reply(char* data, size_t size, size_t count, void* user) {
    auto* reply = static_cast<std::string*>(user);
    size_t bytes = size * count;
    if (reply->size() < kMaxReply) reply->append(data, std::min(bytes, kMaxReply - reply->size()));
    return bytes;
}

// Asked by libcurl several times a second while a transfer runs: non-zero aborts it.
int check_cancel(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(cancel)->load() ? 1 : 0;
}

// Options every send shares: the limit, verification kept on, no signals, the way out.
void common_options(CURL* handle, char* error_buffer, const std::atomic<bool>* cancel) {
    // libcurl calls the progress function only while NOPROGRESS is 0. The const_cast merely fits
    // the void pointer; check_cancel does nothing but load the flag.
    if (cancel != nullptr) {
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, check_cancel);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(cancel));
    }
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    // Keeps libcurl from using signals for its timeouts, which would not suit a program with
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // This limit covers the whole transfer, connecting included.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(SEND_TIMEOUT.count() * 1000));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(SEND_TIMEOUT.count() * 1000));
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 makes the server's certificate match the host name, besides being verified.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
}

// Cancelling is tested first so that it gets its own wording. The buffer is preferred to the
// general text for the code, and the test for emptiness relies on callers having zeroed it.
std::string curl_error(CURLcode code, const char* buffer) {
    if (code == CURLE_ABORTED_BY_CALLBACK) return "已取消（通知服务停止）";
    return buffer[0] != '\0' ? std::string(buffer) : std::string(curl_easy_strerror(code));
}

// Puts the separator between lines and none at the end: "a" and "b" with "\n" give "a\nb". Empty
// lines at the start add no separator.
std::string body_text(const Message& message, const std::string& separator) {
    std::string text;
    for (const std::string& line : message.lines) text += (text.empty() ? "" : separator) + line;
    return text;
}

// Gives "### subject", a blank line, then one "- " item per line of the message.
std::string markdown(const Message& message) {
    std::string text = fmt::format("### {}\n\n", message.subject);
    for (const std::string& line : message.lines) text += fmt::format("- {}\n", line);
    return text;
}

json generic_payload(const Message& message) {
    json faults = json::array();
    for (const FaultNotice& n : message.faults) {
        json fault = {{"event", n.kind == PatrolEvent::Kind::cleared ? "cleared" : "raised"},
                      {"repeated", n.repeated},
                      {"device_id", n.device_id},
                      {"device_name", n.device_name},
                      {"device_type", n.device_type},
                      {"ip_address", n.ip_address},
                      {"fault_type", n.fault_type},
                      {"level", n.level},
                      {"metric", n.metric},
                      {"bound", n.bound},
                      {"time", n.time}};
        // `value` is present in every fault, as null when there is none, whereas the
        // lasted_seconds and holds_back keys appear only when they apply.
        fault["value"] = n.value ? json(*n.value) : json(nullptr);
        if (n.kind == PatrolEvent::Kind::cleared) fault["lasted_seconds"] = n.lasted.count();
        if (n.holds_back_count > 0) {
            fault["holds_back"] = n.holds_back;
            fault["holds_back_count"] = n.holds_back_count;
        }
        faults.push_back(std::move(fault));
    }
    return {{"subject", message.subject}, {"level", message.level}, {"test", message.test},
            {"text", body_text(message, "\n")}, {"faults", std::move(faults)}};
}

// The robots answer 200 with an error code of their own: DingTalk and WeCom "errcode" and
// "errmsg", Feishu "code" and "msg". Empty when the answer says all went well.
std::string robot_error(const std::string& reply) {
    // Parses without exceptions: a reply that is not JSON comes back discarded, is no object, and
    // so counts as no error.
    json answer = json::parse(reply, nullptr, false);
    if (!answer.is_object()) return "";
    // Tries the pairs in turn and reports the first non-zero integer code: {"code": 7, "msg": "x"}
    // gives "7 x". A zero or non-integer code moves on to the next pair.
    for (const auto& [code_key, text_key] :
         {std::pair{"errcode", "errmsg"}, std::pair{"code", "msg"}, std::pair{"StatusCode", "StatusMessage"}}) {
        auto code = answer.find(code_key);
        if (code == answer.end() || !code->is_number_integer() || code->get<long long>() == 0) {
            continue;
        }
        auto text = answer.find(text_key);
        std::string message = text != answer.end() && text->is_string() ? text->get<std::string>()
                                                                          : "";
        return fmt::format("{} {}", code->get<long long>(), message);
    }
    return "";
}

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// RFC 5322's date of now, in the local zone.
std::string mail_date() {
    // localtime_r fills this call's own struct, where localtime would share one between sending
    // threads.
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S %z", &local);
    return buffer;
}

// Ends each piece of at most `width` bytes with CRLF: 100 bytes at width 76 give lines of 76 and
// 24. Empty text gives nothing.
std::string wrapped(const std::string& text, std::size_t width) {
    std::string out;
    for (std::size_t at = 0; at < text.size(); at += width) {
        out += text.substr(at, width) + "\r\n";
    }
    return out;
}

// Builds the whole mail in memory: headers, a blank line, then the body. Subject and body are
// UTF-8 carried as base64, which leaves both in ASCII.
std::string mail_document(const MailSettings& settings, const Message& message) {
    std::string to;
    for (const std::string& r : settings.to) to += (to.empty() ? "" : ", ") + r;
    // One generator per thread, seeded at its first mail, so drawing needs no lock.
    static thread_local std::mt19937_64 draw{std::random_device{}()};
    std::string document;
    document += fmt::format("Date: {}\r\n", mail_date());
    document += fmt::format("From: {}\r\n", settings.from);
    document += fmt::format("To: {}\r\n", to);
    document += fmt::format("Subject: =?UTF-8?B?{}?=\r\n", base64(message.subject));
    document += fmt::format("Message-ID: <{:016x}.{}@nimbrel>\r\n", draw(), now_ms());
    document += "MIME-Version: 1.0\r\n";
    document += "Content-Type: text/plain; charset=UTF-8\r\n";
    // The second CRLF is the blank line that ends the headers; a header added after it would
    // become body text.
    document += "Content-Transfer-Encoding: base64\r\n\r\n";
    // The lines are joined with CRLF before encoding, as MIME text requires; 76 is MIME's limit
    // for a base64 line.
    document += wrapped(base64(body_text(message, "\r\n") + "\r\n"), 76);
    return document;
}

// Read position in a text it does not own; the text has to outlive the transfer.
struct Upload {
    const std::string* text;
    std::size_t at = 0;
};

size_t read_upload(char* buffer, size_t size, size_t count, void* user) {
    auto* upload = static_cast<Upload*>(user);
    // Hands out what fits and moves on: 100 bytes through a 64-byte buffer go as 64, then 36, then
    // 0, and 0 tells libcurl that the upload is complete.
    size_t n = std::min(size * count, upload->text->size() - upload->at);
    std::copy_n(upload->text->data() + upload->at, n, buffer);
    upload->at += n;
    return n;
}

// The server's last reply line, for the error text.
int note_reply(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    // Keeps only what the server sent, so the login going out never lands in the error text.
    if (type != CURLINFO_HEADER_IN) return 0;
    std::string line(data, size);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (!line.empty()) *static_cast<std::string*>(user) = line;
    return 0;
}

}  // namespace

// The secret is the HMAC key and also the second line of the signed text. The result is already
// encoded for use in a query.
std::string dingtalk_signature(long long timestamp_ms, const std::string& secret) {
    return url_encode(hmac_sha256_base64(secret, fmt::format("{}\n{}", timestamp_ms, secret)));
}

// Here "timestamp\nsecret" is the key and the signed text is empty. The result stays plain base64
// because it goes into JSON, not into an address.
std::string feishu_signature(long long timestamp_s, const std::string& secret) {
    return hmac_sha256_base64(fmt::format("{}\n{}", timestamp_s, secret), "");
}

// https may go to any host, http only to this machine, and other schemes are refused. The host is
// judged as libcurl parsed it, not by how the text begins.
bool webhook_url_allowed(const std::string& url) {
    CurlUrl parsed = parse_url(url);
    if (!parsed) return false;
    const std::string scheme = url_part(parsed.get(), CURLUPART_SCHEME);
    const std::string host = url_part(parsed.get(), CURLUPART_HOST);
    if (host.empty()) return false;
    if (scheme == "https") return true;
    return scheme == "http" && loopback_host(host);
}

bool plain_smtp_allowed(const std::string& host) {
    return loopback_host(host);
}

// Only the feishu format uses `secret` and `now_ms` here; DingTalk's signature goes into the
// address, in send_webhook.
std::string webhook_payload(WebhookFormat format, const Message& message,
                            const std::string& secret, long long now_ms) {
    switch (format) {
        case WebhookFormat::dingtalk:
            return json{{"msgtype", "markdown"},
                        {"markdown", {{"title", message.subject}, {"text", markdown(message)}}}}
                .dump();
        case WebhookFormat::wecom:
            return json{{"msgtype", "markdown"}, {"markdown", {{"content", markdown(message)}}}}
                .dump();
        case WebhookFormat::feishu: {
            json payload = {
                {"msg_type", "text"},
                {"content", {{"text", message.subject + "\n" + body_text(message, "\n")}}}};
            if (!secret.empty()) {
                // The signature and the field must carry the same whole seconds: 1700000000123 ms
                // becomes 1700000000.
                long long seconds = now_ms / 1000;
                payload["timestamp"] = std::to_string(seconds);
                payload["sign"] = feishu_signature(seconds, secret);
            }
            return payload.dump();
        }
        case WebhookFormat::generic:
            break;
    }
    return generic_payload(message).dump();
}

// Succeeds only when the transfer completes, the status is 2xx and the reply names no error code.
SendOutcome send_webhook(const WebhookSettings& settings, const Message& message,
                         const std::atomic<bool>* cancel) {
    if (settings.url.empty()) return {false, "未配置 Webhook 地址"};
    if (!webhook_url_allowed(settings.url)) {
        return {false, "Webhook 地址必须以 https:// 开头（http:// 仅限本机）"};
    }
    global_init();
    std::vector<std::string> secrets = address_secrets(settings.url);
    secrets.push_back(settings.secret);
    // The address as checked is the one sent: libcurl takes the parsed handle itself.
    CurlUrl url = parse_url(settings.url);
    CurlHandle handle(curl_easy_init());
    if (!url || !handle) return {false, "无法创建网络请求"};
    const long long now = now_ms();
    // The signature and the timestamp parameter must come from the same `now`, or the service
    // cannot recompute the signature.
    if (settings.format == WebhookFormat::dingtalk && !settings.secret.empty()) {
        std::string signature = dingtalk_signature(now, settings.secret);
        secrets.push_back(signature);
        const std::string query = fmt::format("timestamp={}&sign={}", now, signature);
        // Appends with "&" after an existing query, so a token already there stays. No encoding is
        // asked for: the signature is encoded already, and its "%" would be encoded twice.
        curl_url_set(url.get(), CURLUPART_QUERY, query.c_str(), CURLU_APPENDQUERY);
    }
    const bool plain = url_part(url.get(), CURLUPART_SCHEME) == "http";
    std::string body = webhook_payload(settings.format, message, settings.secret, now);
    std::string reply;
    char error_buffer[CURL_ERROR_SIZE] = {};
    CurlList headers;
    // Replaces the form content type that libcurl sends with POST data by default.
    append(headers, "Content-Type: application/json; charset=utf-8");
    CURL* h = handle.get();
    common_options(h, error_buffer, cancel);
    curl_easy_setopt(h, CURLOPT_CURLU, url.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Plain http stays on this machine: never through a proxy the environment names.
    if (plain) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // libcurl keeps only the pointer to this data, so `body` must stay unchanged until the
    // transfer is over.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_reply);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) return {false, masked(curl_error(code, error_buffer), secrets)};
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Redirects are not followed, libcurl's default, so a 302 ends here as a failure.
    if (status < 200 || status >= 300) {
        // Masked before it is cut, so that no part of a token is left at the cut.
        std::string shown = masked(reply, secrets).substr(0, 200);
        return {false, fmt::format("HTTP {}{}{}", status, shown.empty() ? "" : ": ", shown)};
    }
    // A 2xx status alone is not success, since a robot may put its refusal in the body.
    std::string refused = robot_error(reply);
    if (!refused.empty()) return {false, masked(refused, secrets)};
    return {true, ""};
}

// Checks the settings, sends one document to all recipients, and adds the server's last reply to
// the error when the send fails.
SendOutcome send_mail(const MailSettings& settings, const Message& message,
                      const std::atomic<bool>* cancel) {
    const std::vector<std::string> secrets = {settings.password};
    if (settings.host.empty()) return {false, "未配置邮件服务器"};
    if (settings.from.empty()) return {false, "未配置发件人"};
    if (settings.to.empty()) return {false, "未配置收件人"};
    if (settings.security == MailSecurity::plain && !plain_smtp_allowed(settings.host)) {
        return {false, "不加密的 SMTP 仅限本机邮件服务器"};
    }
    global_init();
    const bool smtps = settings.security == MailSecurity::smtps;
    // An IPv6 address needs brackets, or its colons would be read as the start of a port: "::1"
    // becomes "[::1]".
    std::string host = settings.host.find(':') != std::string::npos && settings.host.front() != '['
                           ? "[" + settings.host + "]"
                           : settings.host;
    // The server's name alone: a login or a path in it would send elsewhere than it reads.
    CurlUrl url = parse_url(fmt::format("{}://{}:{}", smtps ? "smtps" : "smtp", host,
                                        settings.port));
    // libcurl reports "/" for an address without a path. A host of "mail/x" with port 587 would
    // give the path "/x:587" and is refused here.
    if (!url || !url_part(url.get(), CURLUPART_USER).empty() ||
        url_part(url.get(), CURLUPART_PATH) != "/" ||
        !url_part(url.get(), CURLUPART_QUERY).empty() ||
        url_part(url.get(), CURLUPART_PORT) != std::to_string(settings.port)) {
        return {false, "邮件服务器地址格式不正确"};
    }
    // Tested again on the host libcurl took from the address, the one it will connect to.
    if (settings.security == MailSecurity::plain &&
        !loopback_host(url_part(url.get(), CURLUPART_HOST))) {
        return {false, "不加密的 SMTP 仅限本机邮件服务器"};
    }
    CurlHandle handle(curl_easy_init());
    if (!handle) return {false, "无法创建网络请求"};
    CURL* h = handle.get();
    char error_buffer[CURL_ERROR_SIZE] = {};
    common_options(h, error_buffer, cancel);
    curl_easy_setopt(h, CURLOPT_CURLU, url.get());
    // As with plain http, an unencrypted mail does not go through a proxy.
    if (settings.security == MailSecurity::plain) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, smtps ? "smtps" : "smtp");
    if (settings.security != MailSecurity::plain) {
        // Makes the send fail when the server offers no STARTTLS, instead of going on unencrypted.
        curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    }
    if (!settings.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings.ca_file.c_str());
    // Without a user there is no login, and the password is not used.
    if (!settings.user.empty()) {
        curl_easy_setopt(h, CURLOPT_USERNAME, settings.user.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, settings.password.c_str());
    }
    std::string from = "<" + settings.from + ">";
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
    CurlList recipients;
    // Each address becomes a recipient of the envelope, apart from the To header in the document.
    // By default libcurl fails the send when one of them is refused.
    for (const std::string& to : settings.to) append(recipients, "<" + to + ">");
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.get());
    std::string document = mail_document(settings, message);
    Upload upload{&document};
    curl_easy_setopt(h, CURLOPT_READFUNCTION, read_upload);
    curl_easy_setopt(h, CURLOPT_READDATA, &upload);
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    std::string last_reply;
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, note_reply);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, &last_reply);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);  // feeds note_reply; prints nothing itself
    CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        std::string error = curl_error(code, error_buffer);
        // libcurl's text may quote the reply already; it is added only when it does not.
        if (!last_reply.empty() && error.find(last_reply) == std::string::npos) {
            error += fmt::format("（服务器: {}）", last_reply);
        }
        return {false, masked(error, secrets)};
    }
    return {true, ""};
}

}  // namespace nimbrel::alerting
