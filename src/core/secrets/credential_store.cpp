/*
 * Keeps SNMP credentials and other named secrets in one JSON file, with a copy in each store's
 * memory that the lookups answer from. A change takes the process-wide file_mutex, reads the file
 * again, alters the copy and replaces the file through a temporary one; if writing fails, the copy
 * goes back to what was read. The lookups take no lock, so a store must not be read in one thread
 * while another changes it. report_file_condition announces when a file becomes unreadable,
 * exposed or sound again.
 */
#include "core/secrets/credential_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config.hpp"
#include "core/logger.hpp"
#include "utils/console.hpp"
#include "utils/text.hpp"

namespace nimbrel::secrets {
namespace {

using nlohmann::json;

// Held by every change, from reading the file again to writing it.
std::mutex& file_mutex() {
    // One mutex for all stores of the process, whichever file they use. It is not recursive:
    // _load, _reload_for_change and _write run with it already held and must not lock it.
    static std::mutex mutex;
    return mutex;
}

constexpr std::size_t kShortestPassphrase = 8;  // RFC 3414: shorter ones are refused

std::string version_name(snmp::Version v) {
    return v == snmp::Version::v3 ? "v3" : "v2c";
}

std::string auth_name(snmp::AuthProtocol p) {
    switch (p) {
        case snmp::AuthProtocol::sha:
            return "SHA";
        case snmp::AuthProtocol::sha256:
            return "SHA-256";
        case snmp::AuthProtocol::none:
            break;
    }
    // This and the other names are stored in the file as well as shown, and from_json compares
    // against the same text. Changing one here alone would make saved credentials read back
    // without authentication.
    return "无";
}

std::string priv_name(snmp::PrivProtocol p) {
    return p == snmp::PrivProtocol::aes ? "AES" : "无";
}

json to_json(const snmp::Credential& c) {
    return {{"version", version_name(c.version)},
            {"community", c.community},
            {"user", c.user},
            {"auth", auth_name(c.auth)},
            {"auth_passphrase", c.auth_passphrase},
            {"priv", priv_name(c.priv)},
            {"priv_passphrase", c.priv_passphrase}};
}

// `c` without what its version does not use: a credential switched from v3 to v2c keeps no
// passphrase behind, and one switched to v3 no community.
snmp::Credential used_fields(snmp::Credential c) {
    // For v2c the protocols are set to none first, so that the two tests below clear the
    // passphrases as well.
    if (c.version == snmp::Version::v2c) {
        c.user.clear();
        c.auth = snmp::AuthProtocol::none;
        c.priv = snmp::PrivProtocol::none;
    } else {
        c.community.clear();
    }
    if (c.auth == snmp::AuthProtocol::none) c.auth_passphrase.clear();
    if (c.priv == snmp::PrivProtocol::none) c.priv_passphrase.clear();
    return c;
}

snmp::Credential from_json(const json& j) {
    snmp::Credential c;
    // Absent fields take defaults, and an unknown version reads as v2c. A field of the wrong JSON
    // type throws, which _load catches and reports as a malformed file.
    c.version = j.value("version", "v2c") == "v3" ? snmp::Version::v3 : snmp::Version::v2c;
    c.community = j.value("community", "");
    c.user = j.value("user", "");
    std::string auth = j.value("auth", "无");
    c.auth = auth == "SHA"       ? snmp::AuthProtocol::sha
             : auth == "SHA-256" ? snmp::AuthProtocol::sha256
                                 : snmp::AuthProtocol::none;
    c.auth_passphrase = j.value("auth_passphrase", "");
    c.priv = j.value("priv", "无") == "AES" ? snmp::PrivProtocol::aes : snmp::PrivProtocol::none;
    c.priv_passphrase = j.value("priv_passphrase", "");
    return used_fields(std::move(c));
}

// What is wrong with a credential to be stored; empty when nothing is.
std::string check(const std::string& name, const snmp::Credential& c) {
    // save calls this after merging in the stored secrets and dropping the unused ones, so an
    // empty field here is really absent and not merely left blank by the user.
    if (text::trim(name).empty()) return "名称不能为空";
    if (c.version == snmp::Version::v2c) {
        return c.community.empty() ? "团体名不能为空" : "";
    }
    if (c.user.empty()) return "用户名不能为空";
    if (c.auth == snmp::AuthProtocol::none && c.priv != snmp::PrivProtocol::none) {
        return "使用加密时必须同时使用认证";
    }
    if (c.auth != snmp::AuthProtocol::none &&
        text::code_point_length(c.auth_passphrase) < kShortestPassphrase) {
        return "认证密码至少需要 8 个字符";
    }
    if (c.priv != snmp::PrivProtocol::none &&
        text::code_point_length(c.priv_passphrase) < kShortestPassphrase) {
        return "加密密码至少需要 8 个字符";
    }
    return "";
}

}  // namespace

namespace {
std::mutex override_mutex;
std::optional<std::filesystem::path> overridden_file;  // guarded by override_mutex
}  // namespace

std::filesystem::path default_credentials_file() {
    {
        std::lock_guard lock(override_mutex);
        // Returns a copy, made while the lock is held, so a later override cannot change it under
        // the caller.
        if (overridden_file) return *overridden_file;
    }
    return std::filesystem::path(paths().DATA_DIR) / "credentials.json";
}

void override_credentials_file_for_testing(std::optional<std::filesystem::path> file) {
    std::lock_guard lock(override_mutex);
    overridden_file = std::move(file);
}

CredentialStore::CredentialStore(std::filesystem::path file) : file_(std::move(file)) {
    std::lock_guard lock(file_mutex());
    // After a failed load the store stays empty with error_ set, and the permissions are not
    // looked at.
    if (!_load(error_)) return;
    struct stat info {};
    // 077 covers the access bits of group and others: 0644 leaves 044 and gives the warning, 0600
    // leaves 0. For a file that does not exist stat fails, and there is no warning.
    if (::stat(file_.c_str(), &info) == 0 && (info.st_mode & 077) != 0) {
        warning_ = fmt::format("凭据文件 {} 可被其他用户读取（权限 {:04o}，应为 0600）",
                               file_.string(), info.st_mode & 07777);
    }
}

std::string report_file_condition(const CredentialStore& store) {
    // What was last said of each file, so that a cycle every few seconds says it once.
    static std::mutex mutex;
    static std::map<std::string, std::string> reported;  // guarded by mutex
    // An unreadable file outranks loose permissions, and an empty text stands for a file in order.
    const std::string problem = !store.ok() ? store.error() : store.warning();
    std::string before;
    {
        std::lock_guard lock(mutex);
        std::string& said = reported[store.file().string()];
        // A file in order from the start matches the new, empty entry, so nothing is said of it
        // either.
        if (said == problem) return problem;
        // The new state is noted before the lock is released, so of two threads that find the same
        // problem only one reports it, and printing and logging happen outside the lock.
        before = std::exchange(said, problem);
    }
    std::string level = "warning";
    std::string line = problem;
    if (!store.ok()) {
        level = "error";
        line = "凭据文件无法读取，SNMP 设备暂停采集并保持原状态: " + problem;
    } else if (problem.empty()) {
        if (before.empty()) return problem;  // nothing was said of it
        level = "info";
        line = "凭据文件已恢复正常: " + store.file().string();
    }
    console::print("[凭据] {}", line);
    get_logger().log_system(level, line);
    return problem;
}

bool CredentialStore::_load(std::string& error) {
    std::error_code missing;
    // A file that does not exist yet is not an error: a new store starts empty, and its first
    // change creates the file.
    if (!std::filesystem::exists(file_, missing)) return true;
    std::ifstream in(file_);
    if (!in) {
        error = fmt::format("无法读取凭据文件 {}: {}", file_.string(), std::strerror(errno));
        return false;
    }
    try {
        json all = json::parse(in);
        // Filled beside the members and moved in only after everything has parsed, so that a
        // malformed entry halfway through leaves the store as it was.
        std::map<std::string, snmp::Credential> credentials;
        for (const auto& [name, value] : all.at("credentials").items()) {
            credentials[name] = from_json(value);
        }
        std::map<std::string, std::string> secrets;
        if (all.contains("secrets")) {
            for (const auto& [key, value] : all.at("secrets").items()) {
                secrets[key] = value.get<std::string>();
            }
        }
        credentials_ = std::move(credentials);
        secrets_ = std::move(secrets);
    } catch (const json::exception&) {
        // The parser's message may quote the file, secrets included: say only where.
        error = fmt::format("凭据文件格式错误: {}", file_.string());
        return false;
    } catch (const std::ios_base::failure&) {
        // Opened, but reading failed (a directory in its place, an I/O error).
        error = fmt::format("无法读取凭据文件 {}: {}", file_.string(), std::strerror(errno));
        return false;
    }
    return true;
}

std::vector<CredentialSummary> CredentialStore::list() const {
    std::vector<CredentialSummary> summaries;
    for (const auto& [name, c] : credentials_) {
        bool v3 = c.version == snmp::Version::v3;
        // For v2c a fixed label takes the user's place; the community acts as a password and must
        // not appear in the summary.
        summaries.push_back({name, version_name(c.version), v3 ? c.user : "(团体名)",
                             v3 ? auth_name(c.auth) : "无", v3 ? priv_name(c.priv) : "无"});
    }
    return summaries;
}

std::vector<std::string> CredentialStore::names() const {
    std::vector<std::string> names;
    for (const auto& entry : credentials_) names.push_back(entry.first);
    return names;
}

std::optional<snmp::Credential> CredentialStore::find(const std::string& name) const {
    auto found = credentials_.find(name);
    if (found == credentials_.end()) return std::nullopt;
    return found->second;
}

bool CredentialStore::save(const std::string& name, const snmp::Credential& credential,
                           std::string& error) {
    std::lock_guard lock(file_mutex());
    // Another store's change since this one read the file stays.
    if (!_reload_for_change(error)) return false;
    snmp::Credential merged = credential;
    // A secret left empty means "keep the stored one": saving an existing credential with a blank
    // authentication passphrase retains the old passphrase instead of failing the length check. A
    // credential under a new name has nothing to fall back on.
    if (auto stored = find(name)) {
        if (merged.community.empty()) merged.community = stored->community;
        if (merged.auth_passphrase.empty()) merged.auth_passphrase = stored->auth_passphrase;
        if (merged.priv_passphrase.empty()) merged.priv_passphrase = stored->priv_passphrase;
    }
    // Only the secrets the credential still uses are kept.
    merged = used_fields(std::move(merged));
    error = check(name, merged);
    if (!error.empty()) return false;
    // Copied after the reload, so that undoing a failed write restores what the file holds.
    auto before = credentials_;
    credentials_[name] = merged;
    if (!_write(error)) {
        credentials_ = std::move(before);
        return false;
    }
    return true;
}

bool CredentialStore::remove(const std::string& name, std::string& error) {
    std::lock_guard lock(file_mutex());
    if (!_reload_for_change(error)) return false;
    auto before = credentials_;
    // An unknown name counts as removed, and the file is not rewritten.
    if (credentials_.erase(name) == 0) return true;
    if (!_write(error)) {
        credentials_ = std::move(before);
        return false;
    }
    return true;
}

std::optional<std::string> CredentialStore::secret(const std::string& key) const {
    auto found = secrets_.find(key);
    if (found == secrets_.end()) return std::nullopt;
    return found->second;
}

bool CredentialStore::set_secret(const std::string& key, const std::string& value,
                                 std::string& error) {
    std::lock_guard lock(file_mutex());
    if (!_reload_for_change(error)) return false;
    auto before = secrets_;
    // An empty value removes the key; if there was none, nothing is written.
    if (value.empty()) {
        if (secrets_.erase(key) == 0) return true;
    } else {
        secrets_[key] = value;
    }
    if (!_write(error)) {
        secrets_ = std::move(before);
        return false;
    }
    return true;
}

bool CredentialStore::_reload_for_change(std::string& error) {
    if (_load(error)) return true;
    // Writing now would replace every secret of the file with what this store holds.
    error += "，未保存：请先修复或移走该文件";
    return false;
}

bool CredentialStore::_write(std::string& error) const {
    // The "credentials" object is written even when empty, because _load requires it; "secrets"
    // may be absent.
    json all = {{"credentials", json::object()}};
    for (const auto& [name, c] : credentials_) all["credentials"][name] = to_json(c);
    if (!secrets_.empty()) all["secrets"] = secrets_;
    std::string content = all.dump(2) + "\n";

    // A fresh name in the file's own directory, created here and never followed: a name
    // that someone else may create first (a symbolic link planted at "credentials.json.tmp")
    // would receive every secret. mkstemp makes the file 0600 from the start.
    std::string pattern = file_.string() + ".XXXXXX";
    // Replaces the X characters of the pattern with the name it created, so the real path is known
    // only after the call.
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        error = fmt::format("无法写入凭据文件 {}: {}", file_.string(), std::strerror(errno));
        return false;
    }
    const std::string temporary = pattern;
    bool written = true;
    // write may take only part of the data, so the loop continues from `done`. An interruption by
    // a signal is retried; any other error, or no progress at all, ends it as a failure.
    for (std::size_t done = 0; written && done < content.size();) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) done += static_cast<std::size_t>(n);
    }
    // The contents must be on disk before the rename, or a crash could leave the final name
    // pointing at an incomplete file.
    written = written && ::fsync(fd) == 0;
    // Saved here because close and unlink may overwrite errno before the message is built.
    int saved_errno = errno;
    ::close(fd);
    // rename replaces the old file in one step: a reader sees either the old contents or the new,
    // and after a failure the old file is still in place.
    if (!written || ::rename(temporary.c_str(), file_.c_str()) != 0) {
        if (written) saved_errno = errno;
        ::unlink(temporary.c_str());
        error = fmt::format("无法写入凭据文件 {}: {}", file_.string(), std::strerror(saved_errno));
        return false;
    }
    // The rename itself reaches the disk with the directory.
    std::filesystem::path directory = file_.parent_path();
    // A bare file name has no parent path, and its directory is the current one.
    if (directory.empty()) directory = ".";
    // The new file is already in place, so failing to open the directory does not turn the save
    // into an error.
    if (int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace nimbrel::secrets
