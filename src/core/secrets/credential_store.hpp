// SNMP credentials and the notification channels' secrets (webhook addresses with their
// tokens, signing secrets, the mail password), kept out of the database (which operators back
// up, copy and mail around): a file of the data directory, "credentials.json", mode 0600,
// written whole (a fresh temporary file of the directory, synced, renamed over it). The database
// names a credential; the secrets live only here. Nothing in this class prints, logs or returns a
// secret except find() and secret(), which the poller and the notifier need.
//
// Several stores may stand on one file (the collection's, the notifier's): a change reads
// the file again first, under one lock of the process, so that none writes back what it
// read before another's change.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/snmp/snmp_client.hpp"

namespace nimbrel::secrets {

// What may be shown of a credential: never a community or a passphrase.
struct CredentialSummary {
    std::string name;
    std::string version;       // "v2c", "v3"
    std::string user;          // v3 user, or "(团体名)" for v2c
    std::string auth_protocol;  // "无", "SHA", "SHA-256"
    std::string priv_protocol;  // "无", "AES"
};

// The data directory's credentials file, which the collection, the forms and the notifier share.
std::filesystem::path default_credentials_file();
// Tests: this process's file is `file` instead (nothing: the data directory's again), as where
// a window's user cannot read the collector service's file.
void override_credentials_file_for_testing(std::optional<std::filesystem::path> file);

class CredentialStore;

// Says on the console and in the system log what is wrong with `store`'s file (it cannot be
// read, or others may read it) the first time a store of this process finds it so, and again
// only when that changes, however many readers and cycles meet it; and once that it reads
// again. Returns the store's error, else its warning, else "". Any thread.
// REQUIRES: the system log may be opened (get_logger()).
std::string report_file_condition(const CredentialStore& store);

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
    const std::filesystem::path& file() const { return file_; }

    std::vector<CredentialSummary> list() const;
    // The credentials' names, sorted (what a picker offers).
    std::vector<std::string> names() const;
    std::optional<snmp::Credential> find(const std::string& name) const;

    // Adds or replaces `name`. On an edit, an empty secret keeps the stored one (forms never
    // show secrets again). Refuses, changing nothing, a v3 passphrase shorter than 8
    // characters (USM's rule) or an empty name or community. Writes the file; false with
    // `error` set when the check or the write failed.
    bool save(const std::string& name, const snmp::Credential& credential, std::string& error);
    bool remove(const std::string& name, std::string& error);

    // A named secret of the notification channels ("notify.webhook_url"); nothing when unset.
    std::optional<std::string> secret(const std::string& key) const;
    // Stores `value` under `key`; an empty value removes it. Writes the file; false with
    // `error` set when the write failed (nothing changes then).
    bool set_secret(const std::string& key, const std::string& value, std::string& error);
    // True when `key` holds a secret (what a form may say instead of showing it).
    bool has_secret(const std::string& key) const { return secret(key).has_value(); }

  private:
    // Reads the file into the members; false (members untouched) when it cannot be read.
    bool _load(std::string& error);
    // Reads the file again before a change; false (with the reason) when it cannot be read,
    // so that a damaged file is never written over.
    bool _reload_for_change(std::string& error);
    bool _write(std::string& error) const;

    std::filesystem::path file_;
    std::map<std::string, snmp::Credential> credentials_;
    std::map<std::string, std::string> secrets_;
    std::string error_;
    std::string warning_;
};

}  // namespace nimbrel::secrets
