// SNMP credentials, kept out of the database (which operators back up, copy and mail around):
// a file of the data directory, "credentials.json", mode 0600, written whole (a temporary file
// renamed over it). The database names a credential; the secrets live only here. Nothing in
// this class prints, logs or returns a secret except find(), which the poller needs.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/sources/snmp_client.hpp"

namespace nimbrel::sources {

// What may be shown of a credential: never a community or a passphrase.
struct CredentialSummary {
    std::string name;
    std::string version;       // "v2c", "v3"
    std::string user;          // v3 user, or "(团体名)" for v2c
    std::string auth_protocol;  // "无", "SHA", "SHA-256"
    std::string priv_protocol;  // "无", "AES"
};

class CredentialStore {
  public:
    // The store in `file`; read at once (a missing file is an empty store).
    explicit CredentialStore(std::filesystem::path file);

    // True when the file could be read (or does not exist); otherwise `error` says why and
    // the store is empty.
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // Set when the file may be read by others; the next save writes it 0600 again.
    const std::string& warning() const { return warning_; }

    std::vector<CredentialSummary> list() const;
    std::optional<snmp::Credential> find(const std::string& name) const;

    // Adds or replaces `name`. On an edit, an empty secret keeps the stored one (forms never
    // show secrets again). Refuses, changing nothing, a v3 passphrase shorter than 8
    // characters (USM's rule) or an empty name or community. Writes the file; false with
    // `error` set when the check or the write failed.
    bool save(const std::string& name, const snmp::Credential& credential, std::string& error);
    bool remove(const std::string& name, std::string& error);

  private:
    bool _write(std::string& error) const;

    std::filesystem::path file_;
    std::map<std::string, snmp::Credential> credentials_;
    std::string error_;
    std::string warning_;
};

}  // namespace nimbrel::sources
