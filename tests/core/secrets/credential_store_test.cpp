/*
 * Runs the credential store against real files in temporary directories: what it saves, merges,
 * refuses and drops, and what it says about a file it cannot use. Results are often checked
 * through a second store on the same path or in the file's raw text, because the first store's
 * memory would not show what reached the disk. Small helpers build v2c and v3 credentials and read
 * the file's text and permission bits. The closing fixture test uses the default credentials path
 * and follows one file through several conditions in a fixed order, since what is printed depends
 * on the condition reported before.
 */
#include "core/secrets/credential_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "config.hpp"
#include "support/temp_base.hpp"
#include "utils/console.hpp"

namespace nimbrel::secrets {
namespace {

using snmp::AuthProtocol;
using snmp::Credential;
using snmp::PrivProtocol;
using snmp::Version;

// The version stays at its default, which the tests below rely on being v2c.
Credential community(const std::string& text) {
    Credential c;
    c.community = text;
    return c;
}

// Filled by position, with SHA-256 and AES set even when a passphrase is empty; a test that wants
// no authentication or no encryption sets that field to none afterwards.
Credential usm(const std::string& user, const std::string& auth, const std::string& priv) {
    return {Version::v3, "", user, AuthProtocol::sha256, auth, PrivProtocol::aes, priv};
}

// A file that cannot be opened gives an empty text, not an error.
std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The mask drops the file type bits, so a regular file's 0100600 becomes 0600. The struct starts
// zeroed: if stat fails the result is 0, which no check here expects.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

TEST(CredentialStoreTest, SavedCredentialsComeBackAndTheListHoldsNoSecret) {
    testing::TempDir dir;
    auto file = dir.path() / "credentials.json";
    std::string error;
    {
        // The block ends this store's life before the file is opened again, so the values below
        // can only come from the disk.
        CredentialStore store(file);
        ASSERT_TRUE(store.ok());
        ASSERT_TRUE(store.save("机房交换机", community("s3cret-community"), error)) << error;
        ASSERT_TRUE(store.save("服务器", usm("ops", "auth-secret-1", "priv-secret-1"), error))
            << error;
    }
    EXPECT_EQ(mode_of(file), 0600u);
    CredentialStore reopened(file);
    ASSERT_TRUE(reopened.ok()) << reopened.error();
    EXPECT_EQ(reopened.find("机房交换机")->community, "s3cret-community");
    Credential v3 = *reopened.find("服务器");
    EXPECT_EQ(v3.user, "ops");
    EXPECT_EQ(v3.auth, AuthProtocol::sha256);
    EXPECT_EQ(v3.auth_passphrase, "auth-secret-1");
    EXPECT_EQ(v3.priv, PrivProtocol::aes);
    EXPECT_EQ(v3.priv_passphrase, "priv-secret-1");
    EXPECT_FALSE(reopened.find("无此凭据").has_value());

    auto list = reopened.list();
    ASSERT_EQ(list.size(), 2u);
    for (const CredentialSummary& s : list) {
        // Both v3 passphrases contain this word, so one search finds either of them in any field.
        for (const std::string& field : {s.name, s.version, s.user, s.auth_protocol, s.priv_protocol}) {
            EXPECT_EQ(field.find("secret"), std::string::npos) << field;
        }
    }
    for (const CredentialSummary& s : list) {
        // A v2c credential has no user, so the list shows a fixed label in that place, never the
        // community itself.
        EXPECT_EQ(s.user, s.version == "v2c" ? "(团体名)" : "ops") << s.name;
    }
}

// Two stores on one file (the collection's and the notifier's): neither writes back what it
// read before the other's change, and the notification secrets come back in a new store.
TEST(CredentialStoreTest, StoresOnOneFileKeepEachOthersChanges) {
    testing::TempDir dir;
    auto file = dir.path() / "credentials.json";
    std::string error;
    // Both stores are opened before either writes, so each starts from a state that lacks the
    // other's later entries.
    CredentialStore snmp_side(file);
    CredentialStore notify_side(file);
    ASSERT_TRUE(notify_side.set_secret("notify.webhook_url", "https://hook/?t=abc", error))
        << error;
    // This store was opened when there was no file yet. Writing out only what it holds would lose
    // the webhook entry just saved by the other one.
    ASSERT_TRUE(snmp_side.save("机房交换机", community("s3cret-community"), error)) << error;
    ASSERT_TRUE(notify_side.set_secret("notify.mail_password", "pa55", error)) << error;

    CredentialStore reopened(file);
    ASSERT_TRUE(reopened.ok()) << reopened.error();
    EXPECT_EQ(reopened.secret("notify.webhook_url"), "https://hook/?t=abc");
    EXPECT_EQ(reopened.secret("notify.mail_password"), "pa55");
    EXPECT_EQ(reopened.find("机房交换机")->community, "s3cret-community");
    EXPECT_EQ(mode_of(file), 0600u);

    ASSERT_TRUE(reopened.set_secret("notify.mail_password", "", error));  // empty: removed
    EXPECT_FALSE(CredentialStore(file).has_secret("notify.mail_password"));
}

TEST(CredentialStoreTest, AnEditWithEmptySecretsKeepsTheStoredOnes) {
    testing::TempDir dir;
    CredentialStore store(dir.path() / "credentials.json");
    std::string error;
    ASSERT_TRUE(store.save("服务器", usm("ops", "auth-secret-1", "priv-secret-1"), error));
    Credential edited = usm("ops2", "", "");  // the form never shows the secrets again
    // Empty passphrases are filled from the stored credential before the length check; otherwise
    // this save would be refused as too short.
    ASSERT_TRUE(store.save("服务器", edited, error)) << error;
    Credential now = *store.find("服务器");
    EXPECT_EQ(now.user, "ops2");
    EXPECT_EQ(now.auth_passphrase, "auth-secret-1");
    EXPECT_EQ(now.priv_passphrase, "priv-secret-1");
}

TEST(CredentialStoreTest, RefusedCredentialsChangeNothing) {
    testing::TempDir dir;
    auto file = dir.path() / "credentials.json";
    CredentialStore store(file);
    std::string error;
    ASSERT_TRUE(store.save("已有", community("public"), error));
    // The whole text is kept, so that a refused save which merely rewrote or reordered the file
    // would show too.
    std::string before = read_all(file);
    struct Case {
        std::string name;
        Credential credential;
        std::string error;
    };
    // The helper always sets SHA-256, so authentication is switched off by hand to get encryption
    // without it.
    Credential priv_without_auth = usm("ops", "", "priv-secret-1");
    priv_without_auth.auth = AuthProtocol::none;
    // Each case breaks one rule. A blank name counts as empty, and "1234567" is one character
    // short. The Chinese passphrase has 6 characters but 18 bytes in UTF-8, so it is refused only
    // if the length is counted in characters.
    const Case cases[] = {
        {" ", community("public"), "名称不能为空"},
        {"新", community(""), "团体名不能为空"},
        {"新", usm("", "auth-secret-1", "priv-secret-1"), "用户名不能为空"},
        {"新", usm("ops", "1234567", "priv-secret-1"), "认证密码至少需要 8 个字符"},
        {"新", usm("ops", "auth-secret-1", "七个字的密码"), "加密密码至少需要 8 个字符"},
        {"新", priv_without_auth, "使用加密时必须同时使用认证"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(store.save(c.name, c.credential, error));
        EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(read_all(file), before);
    EXPECT_EQ(store.list().size(), 1u);

    // A file that cannot be written keeps the store as it was.
    CredentialStore nowhere(dir.path() / "missing-folder" / "credentials.json");
    // The parent folder does not exist and saving does not create it, so the write fails; the new
    // entry must not stay in memory either.
    EXPECT_FALSE(nowhere.save("新", community("public"), error));
    EXPECT_NE(error.find("无法写入凭据文件"), std::string::npos) << error;
    EXPECT_TRUE(nowhere.list().empty());
}

TEST(CredentialStoreTest, ADamagedOrOpenFileIsReportedWithoutItsContent) {
    testing::TempDir dir;
    auto file = dir.path() / "credentials.json";
    // The JSON breaks off after the secret, so a parser's message that quotes the text near the
    // error could carry it. The temporary stream closes at the end of the statement, so the text
    // is on disk before the store opens.
    std::ofstream(file) << R"({"credentials": {"x": {"community": "leaked-secret")";
    CredentialStore damaged(file);
    EXPECT_FALSE(damaged.ok());
    EXPECT_NE(damaged.error().find(file.string()), std::string::npos);
    EXPECT_EQ(damaged.error().find("leaked-secret"), std::string::npos);
    EXPECT_TRUE(damaged.list().empty());
    // What it still holds is never written over by a change.
    std::string refused;
    // All three kinds of change are refused. Writing from a store that could not load its file
    // would replace the remaining text with an almost empty one.
    EXPECT_FALSE(damaged.save("y", community("d"), refused));
    EXPECT_FALSE(damaged.remove("x", refused));
    EXPECT_FALSE(damaged.set_secret("webhook", "token", refused));
    EXPECT_NE(refused.find("未保存"), std::string::npos);
    EXPECT_NE(read_all(file).find("leaked-secret"), std::string::npos);

    // Valid JSON again, now with the mode set explicitly so that the umask of the test run does
    // not matter.
    std::ofstream(file, std::ios::trunc) << R"({"credentials": {"x": {"community": "c"}}})";
    ::chmod(file.c_str(), 0644);
    CredentialStore open(file);
    // Permissions that are too wide are only a warning: the store stays usable, and the next save
    // brings the file back to 0600.
    EXPECT_TRUE(open.ok());
    EXPECT_FALSE(open.warning().empty());
    std::string error;
    ASSERT_TRUE(open.save("y", community("d"), error));
    EXPECT_EQ(mode_of(file), 0600u);
}

// A file that opens but cannot be read (here a directory in its place) is a store that says so,
// as one it cannot open: nobody constructing it has to expect an exception.
TEST(CredentialStoreTest, AFileThatCannotBeReadIsAnUnreadableStore) {
    testing::TempDir dir;
    auto file = dir.path() / "credentials.json";
    std::filesystem::create_directory(file);
    CredentialStore store(file);
    EXPECT_FALSE(store.ok());
    EXPECT_NE(store.error().find("无法读取凭据文件 " + file.string()), std::string::npos)
        << store.error();
    EXPECT_TRUE(store.list().empty());
}

// A name beside the file that someone else could create first: a symbolic link planted there
// receives nothing, and neither the link nor what it points at changes.
TEST(CredentialStoreTest, APlantedTemporaryLinkReceivesNoSecret) {
    testing::TempDir dir;
    auto file = dir.path() / "credentials.json";
    auto victim = dir.path() / "victim.txt";
    std::ofstream(victim) << "keep me";
    std::string error;
    // One link points at an existing file, the other at a name that does not exist yet: writing
    // through the first would overwrite the file, through the second create one.
    for (const auto& target : {victim, dir.path() / "stolen.json"}) {
        auto planted = dir.path() / "credentials.json.tmp";
        // This removes the link and not its target, and is no error when there is none; creating a
        // link fails if the name is taken.
        std::filesystem::remove(planted);
        std::filesystem::create_symlink(target, planted);
        CredentialStore store(file);
        ASSERT_TRUE(store.save("机房", community("s3cret-community"), error)) << error;
        EXPECT_TRUE(std::filesystem::is_symlink(planted)) << target;
        // Had the store renamed the planted link into place, the credentials file would itself be
        // a link now.
        EXPECT_FALSE(std::filesystem::is_symlink(file)) << target;
        EXPECT_EQ(mode_of(file), 0600u);
        EXPECT_NE(read_all(file).find("s3cret-community"), std::string::npos);
    }
    EXPECT_EQ(read_all(victim), "keep me");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "stolen.json"));
    // Nothing left behind but the file, the victim and the planted link.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              3);
}

// A credential switched to another version keeps none of the secrets it no longer uses, also
// when they were left in the file by an older program.
TEST(CredentialStoreTest, ASwitchedVersionKeepsOnlyTheSecretsItUses) {
    testing::TempDir dir;
    auto file = dir.path() / "credentials.json";
    CredentialStore store(file);
    std::string error;
    ASSERT_TRUE(store.save("服务器", usm("ops", "auth-secret-1", "priv-secret-1"), error));
    ASSERT_TRUE(store.save("服务器", community("s3cret-community"), error)) << error;
    Credential now = *store.find("服务器");
    EXPECT_EQ(now.version, Version::v2c);
    EXPECT_EQ(now.community, "s3cret-community");
    EXPECT_EQ(now.user, "");
    EXPECT_EQ(now.auth_passphrase, "");
    EXPECT_EQ(now.priv_passphrase, "");
    // The raw text is searched because a store could hide an unused secret on reading and still
    // leave it in the file.
    std::string text = read_all(file);
    EXPECT_EQ(text.find("auth-secret-1"), std::string::npos);
    EXPECT_EQ(text.find("priv-secret-1"), std::string::npos);

    // Back to v3: the community goes, and the passphrases must be given again.
    EXPECT_FALSE(store.save("服务器", usm("ops", "", ""), error));
    // The switch to v2c dropped the stored passphrases, so there is nothing to fill the empty ones
    // from and the length check refuses them.
    EXPECT_EQ(error, "认证密码至少需要 8 个字符");
    ASSERT_TRUE(store.save("服务器", usm("ops", "auth-secret-2", "priv-secret-2"), error));
    EXPECT_EQ(store.find("服务器")->community, "");
    EXPECT_EQ(read_all(file).find("s3cret-community"), std::string::npos);

    // v3 with authentication only: no encryption passphrase stays behind.
    Credential auth_only = usm("ops", "", "");
    // The empty authentication passphrase is still filled from the stored one, while the
    // encryption passphrase is neither asked for nor kept.
    auth_only.priv = PrivProtocol::none;
    ASSERT_TRUE(store.save("服务器", auth_only, error)) << error;
    EXPECT_EQ(store.find("服务器")->auth_passphrase, "auth-secret-2");
    EXPECT_EQ(read_all(file).find("priv-secret-2"), std::string::npos);

    std::ofstream(file, std::ios::trunc) << R"({"credentials": {"旧": {"version": "v2c",
        "community": "c", "user": "ops", "auth": "SHA", "auth_passphrase": "stale-secret"}}})";
    // Unused fields are ignored on reading, and saving a different entry is enough to clear them
    // from the file.
    CredentialStore older(file);
    EXPECT_EQ(older.find("旧")->auth_passphrase, "");
    ASSERT_TRUE(older.save("新", community("d"), error));
    EXPECT_EQ(read_all(file).find("stale-secret"), std::string::npos);
}

// The file's condition reaches the console and the system log once, not at every reader.
class CredentialFileConditionTest : public testing::TempBaseTest {
  protected:
    void SetUp() override {
        TempBaseTest::SetUp();
        create_schema();
    }
    // The search goes on one character after each match, so overlapping matches count as well.
    static std::size_t occurrences(const std::string& text, const std::string& fragment) {
        std::size_t count = 0;
        for (auto at = text.find(fragment); at != std::string::npos;
             at = text.find(fragment, at + 1)) {
            ++count;
        }
        return count;
    }
};

// Each report gets a new store, so the memory of what was last said must live outside the store.
TEST_F(CredentialFileConditionTest, IsSaidOnceAndAgainWhenItChanges) {
    auto file = default_credentials_file();
    std::string error;
    ASSERT_TRUE(CredentialStore(file).save("机房", community("public"), error)) << error;
    // One capture spans the whole test, so the counts below are totals over all reports so far.
    console::Capture out;
    EXPECT_EQ(report_file_condition(CredentialStore(file)), "");
    EXPECT_TRUE(out.lines().empty());

    ::chmod(file.c_str(), 0644);
    const std::string open = "可被其他用户读取（权限 0644，应为 0600）";
    for (int reader = 0; reader < 3; ++reader) {
        // Every reader still gets the text returned; only the printing and logging happen once.
        EXPECT_NE(report_file_condition(CredentialStore(file)).find(open), std::string::npos);
    }
    EXPECT_EQ(occurrences(out.text(), open), 1u) << out.text();
    EXPECT_EQ(occurrences(read_all(paths().LOG_FILE), open), 1u);

    // Truncating keeps the mode at 0644, but damage is a different condition and is therefore said
    // anew, once for three readers.
    std::ofstream(file, std::ios::trunc) << "{damaged";
    for (int reader = 0; reader < 3; ++reader) report_file_condition(CredentialStore(file));
    EXPECT_EQ(occurrences(out.text(), "凭据文件无法读取"), 1u) << out.text();
    EXPECT_EQ(occurrences(read_all(paths().LOG_FILE), "保持原状态: 凭据文件格式错误"), 1u);

    // The damaged file has to go first, because a store that could not read its file refuses to
    // save.
    std::filesystem::remove(file);
    ASSERT_TRUE(CredentialStore(file).save("机房", community("public"), error)) << error;
    EXPECT_EQ(report_file_condition(CredentialStore(file)), "");
    EXPECT_EQ(occurrences(out.text(), "凭据文件已恢复正常"), 1u) << out.text();
    // "public" is the community saved above, which must not reach the log.
    EXPECT_EQ(read_all(paths().LOG_FILE).find("public"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::secrets
