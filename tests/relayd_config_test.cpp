// The relay's settings: the TOML file, the checks across settings, the command line,
// and the account --check-config prints.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "relayd/config/config_describe.h"
#include "relayd/config/config_load.h"
#include "relayd/config/config_rules.h"
#include "relayd/config/config_secrets.h"
#include "relayd/config/descriptor_share.h"
#include "relayd/options.h"
#include "tests/test_support.h"

namespace {

using relayd::SConfig;

bool Contains(const std::string& sText, const std::string& sPart) {
    return sText.find(sPart) != std::string::npos;
}

// Loads sToml from a file named relayd.toml over the defaults.
bool LoadText(const std::string& sToml, SConfig& oConfig, std::string& sErrMsg) {
    static const test_support::CTempDir oDir;
    return relayd::LoadConfigFile(oDir.WriteFile("relayd.toml", sToml), oConfig, sErrMsg);
}

TEST(RelaydConfigFile, ErrorsNameFileLineColumnAndKey) {
    struct SRow {
        const char* m_szToml;
        const char* m_szError;  // expected fragment, file name included
    } const kRows[] = {
        {"max_connections = 0",
         "relayd.toml:1:19: max_connections: expected an integer from 1 to 1000000"},
        {"max_connections = 1.5", "relayd.toml:1:19: max_connections: expected an integer"},
        {"max_connections = \"4096\"", "relayd.toml:1:19: max_connections: expected an integer"},
        {"http_max_connections = 1",
         "relayd.toml:1:24: http_max_connections: expected an integer from 2 to 100000"},
        {"\n\n  lissten = [\"127.0.0.1\"]",
         "relayd.toml:3:3: lissten: unknown key (known here: listen,"},
        {"listen = []", "relayd.toml:1:10: listen: expected at least one entry"},
        {"listen = \"127.0.0.1\"", "relayd.toml:1:10: listen: expected an array of strings"},
        {"listen = [\"127.0.0.1\", \"[::1]\"]",
         "relayd.toml:1:24: listen: '[::1]' is not an IPv4 or IPv6 address"},
        {"listen = [\"127.0.0.1\", 5]", "relayd.toml:1:24: listen: expected a string"},
        {"port_offset = 53073",
         "relayd.toml:1:15: port_offset: expected an integer from -12459 to 53072"},
        {"port_offset = -12460", "port_offset: expected an integer from -12459 to 53072"},
        {"http = \"localhost:8080\"", "relayd.toml:1:8: http: 'localhost:8080' is not ADDR:PORT"},
        {"http = \"::1:8080\"", "http: '::1:8080' is not ADDR:PORT"},
        {"http = \"127.0.0.1:0\"",
         "http: '127.0.0.1:0': the port must be a number from 1 to 65535"},
        {"http_token = \"two words\"", "relayd.toml:1:14: http_token: may hold only visible ASCII"},
        {"store = \"\"", "relayd.toml:1:9: store: empty"},
        {"allow = [\"127.0.0.0/8\", \"nope\"]", "relayd.toml:1:25: allow: 'nope' is not a network"},
        {"allow = [\"10.1.2.3/8\"]",
         "relayd.toml:1:10: allow: '10.1.2.3/8' has bits set past its prefix length; the network "
         "is 10.0.0.0/8"},
        {"allow = []", "allow: expected at least one entry"},
        {"require_key = 1", "relayd.toml:1:15: require_key: expected true or false"},
        {"dedupe_window = \"1.5h\"",
         "relayd.toml:1:17: dedupe_window: expected a duration such as"},
        {"read_timeout = 10", "relayd.toml:1:16: read_timeout: expected a duration such as"},
        {"read_timeout = \"0s\"", "read_timeout: must be at least 1ms"},
        {"read_timeout = \"36501d\"",
         "read_timeout: expected a duration such as \"500ms\", \"10s\", \"5m\", \"1h\" or \"2d\", "
         "at most 36500d"},
        {"max_package = 42", "max_package: expected an integer from 43 to 4294967289"},
        {"max_package = 4294967290", "max_package: expected an integer from 43 to 4294967289"},
        {"mail = \"x\"", "relayd.toml:1:8: mail: expected a table ([mail])"},
        {"[mail]\nsmtp = \"http://mail.example.com\"",
         "relayd.toml:2:8: mail.smtp: 'http://mail.example.com': expected a URL starting with "
         "smtp:// or smtps://"},
        {"[mail]\nsmtp = \"smtp://\"", "mail.smtp: 'smtp://': expected a URL"},
        {"[mail]\nwebhook = \"http://x\"",
         "relayd.toml:2:1: mail.webhook: unknown key (known here: smtp, from, domain, "
         "password_file)"},
        {"[mail]\nfrom = \"nobody\"", "relayd.toml:2:8: mail.from: 'nobody' is not a mail address"},
        {"[mail]\ndomain = \"exa mple.com\"", "mail.domain: 'exa mple.com' is not a domain name"},
        {"[sms]\nwebhok = \"http://x\"",
         "relayd.toml:2:1: sms.webhok: unknown key (known here: webhook, secret, secret_file)"},
        {"[zeph]\nwebhook = \"ftp://x\"",
         "relayd.toml:2:11: zeph.webhook: 'ftp://x': expected a URL starting with http:// or "
         "https://"},
        {"[lumo]\nsecret = 7", "relayd.toml:2:10: lumo.secret: expected a string"},
        {"[delivery]\nsync = \"yes\"", "relayd.toml:2:8: delivery.sync: expected true or false"},
        {"[delivery]\nretry_max = \"0ms\"", "delivery.retry_max: must be at least 1ms"},
        {"[delivery]\nretries = 3", "delivery.retries: unknown key"},
        {"[smtp]\nhost = \"x\"", "relayd.toml:1:2: smtp: unknown key"},
        {"keys = \"x\"", "relayd.toml:1:8: keys: expected [[keys]] tables"},
        {"[[keys]]\nreceivers = \"alice\"", "relayd.toml:1:1: keys: this key has no id"},
        {"[[keys]]\nid = \"\"", "relayd.toml:2:6: keys.id: empty"},
        {"[[keys]]\nid = \"a\\u0001\"", "keys.id: 'a\\x01' holds a control character"},
        {"[[keys]]\nid = \"a\"\n[[keys]]\nid = \"b\"\n[[keys]]\nid = \"a\"",
         "relayd.toml:6:6: keys.id: 'a' is already the id of the key on line 2"},
        {"[[keys]]\nid = \"k\"\nchannels = [\"mail\", \"fax\"]",
         "relayd.toml:3:21: keys.channels: expected an array of channel words"},
        {"[[keys]]\nid = \"k\"\nchannels = \"mail\"",
         "relayd.toml:3:12: keys.channels: expected an array of channel words"},
        {"[[keys]]\nid = \"k\"\nreceivers = [\"alice\", \"b.ob\"]",
         "relayd.toml:3:23: keys.receivers: 'b.ob' is not a name"},
        {"[[keys]]\nid = \"k\"\ncc = [\"alice;bob\"]", "keys.cc: 'alice;bob' is not a name"},
        {"[[keys]]\nid = \"k\"\ncc = [\"\"]", "keys.cc: '' is not a name"},
        {"[[keys]]\nid = \"k\"\nreceivers = \"alice;b ob\"",
         "relayd.toml:3:13: keys.receivers: 'alice;b ob' is not a list of names"},
        {"[[keys]]\nid = \"k\"\nreceivers = 5", "keys.receivers: expected names as"},
        {"[[keys]]\nid = \"k\"\nsubjct = \"x\"",
         "relayd.toml:3:1: keys.subjct: unknown key (known here: id, receivers, cc, subject, "
         "channels)"},
        // The TOML parser's own errors carry the place too.
        {"listen = [", "relayd.toml:1:11: "},
        {"store = \"a\"\nstore = \"b\"", "relayd.toml:2:"},
        {"store = \"\xff\"", "relayd.toml:1:"},
    };
    for (size_t i = 0; i < sizeof(kRows) / sizeof(kRows[0]); ++i) {
        SConfig oConfig;
        std::string sErrMsg;
        EXPECT_FALSE(LoadText(kRows[i].m_szToml, oConfig, sErrMsg))
            << "row " << i << ": " << kRows[i].m_szToml;
        EXPECT_TRUE(Contains(sErrMsg, kRows[i].m_szError))
            << "row " << i << ": " << kRows[i].m_szToml << "\n got: " << sErrMsg;
        EXPECT_EQ(sErrMsg.find('\n'), std::string::npos) << "row " << i << ": " << sErrMsg;
    }
}

TEST(RelaydConfigFile, EveryKeyIsRead) {
    const char* const kToml = R"(
listen = ["127.0.0.2", "::1"]
port_offset = -100
http = "[::1]:9000"
http_token = "t0ken"
store = "postgresql://relay@db.example.com/relay"
allow = ["10.0.0.0/8"]
require_key = true
dedupe_window = "0s"
max_connections = 12
http_max_connections = 64
read_timeout = "500ms"
max_package = 1000
max_connections_per_peer = 7
max_pending_bytes = 5000
retention = "2d"

[mail]
smtp = "smtps://user:pw@mail.example.com:465"
from = "relay@example.com"
domain = "example.com"

[zeph]
webhook = "https://hooks.example.com/zeph"
secret = "zs"

[lumo]
webhook = "http://127.0.0.1:8081/lumo"

[sms]
secret = "ss"

[delivery]
sync = true
sync_timeout = "3s"
attempt_timeout = "1m"
retry_initial = "2s"
retry_max = "2h"
max_age = "2d"

[[keys]]
id = "ops"
receivers = "alice;;bob"
cc = ["carol"]
subject = "Alerts"
channels = ["mail", "sms"]

[[keys]]
id = "plain"
)";
    SConfig oConfig;
    std::string sErrMsg;
    ASSERT_TRUE(LoadText(kToml, oConfig, sErrMsg)) << sErrMsg;
    EXPECT_EQ(oConfig.m_vecListen, (std::vector<std::string>{"127.0.0.2", "::1"}));
    EXPECT_EQ(oConfig.m_iPortOffset, -100);
    EXPECT_EQ(oConfig.m_sHttp, "[::1]:9000");
    EXPECT_EQ(oConfig.m_sHttpToken, "t0ken");
    EXPECT_EQ(oConfig.m_sStore, "postgresql://relay@db.example.com/relay");
    EXPECT_EQ(oConfig.m_vecAllowText, std::vector<std::string>{"10.0.0.0/8"});
    EXPECT_TRUE(oConfig.m_bRequireKey);
    EXPECT_EQ(oConfig.m_llDedupeWindowMs, 0);
    EXPECT_EQ(oConfig.m_dwMaxConnections, 12u);
    EXPECT_EQ(oConfig.m_dwHttpMaxConnections, 64u);
    EXPECT_EQ(oConfig.m_llReadTimeoutMs, 500);
    EXPECT_EQ(oConfig.m_dwMaxPackage, 1000u);
    EXPECT_EQ(oConfig.m_dwMaxConnectionsPerPeer, 7u);
    EXPECT_EQ(oConfig.m_ddwMaxPendingBytes, 5000u);
    EXPECT_EQ(oConfig.m_llRetentionMs, 2LL * 24 * 3600 * 1000);
    EXPECT_EQ(oConfig.m_oMail.m_sSmtp, "smtps://user:pw@mail.example.com:465");
    EXPECT_EQ(oConfig.m_oMail.m_sFrom, "relay@example.com");
    EXPECT_EQ(oConfig.m_oMail.m_sDomain, "example.com");
    EXPECT_EQ(oConfig.m_aWebhooks[relay_proto::CH_ZEPH].m_sUrl, "https://hooks.example.com/zeph");
    EXPECT_EQ(oConfig.m_aWebhooks[relay_proto::CH_ZEPH].m_sSecret, "zs");
    EXPECT_EQ(oConfig.m_aWebhooks[relay_proto::CH_LUMO].m_sUrl, "http://127.0.0.1:8081/lumo");
    EXPECT_EQ(oConfig.m_aWebhooks[relay_proto::CH_LUMO].m_sSecret, "");
    EXPECT_EQ(oConfig.m_aWebhooks[relay_proto::CH_SMS].m_sUrl, "");
    EXPECT_EQ(oConfig.m_aWebhooks[relay_proto::CH_SMS].m_sSecret, "ss");
    EXPECT_TRUE(oConfig.m_oDelivery.m_bSync);
    EXPECT_EQ(oConfig.m_oDelivery.m_llSyncTimeoutMs, 3000);
    EXPECT_EQ(oConfig.m_oDelivery.m_llAttemptTimeoutMs, 60000);
    EXPECT_EQ(oConfig.m_oDelivery.m_llRetryInitialMs, 2000);
    EXPECT_EQ(oConfig.m_oDelivery.m_llRetryMaxMs, 7200000);
    EXPECT_EQ(oConfig.m_oDelivery.m_llMaxAgeMs, 172800000);
    ASSERT_EQ(oConfig.m_vecKeys.size(), 2u);
    const relayd::SKey& oOps = oConfig.m_vecKeys[0];
    EXPECT_EQ(oOps.m_sId, "ops");
    EXPECT_EQ(oOps.m_vecReceivers, (std::vector<std::string>{"alice", "bob"}));
    EXPECT_EQ(oOps.m_vecCc, std::vector<std::string>{"carol"});
    EXPECT_EQ(oOps.m_sSubject, "Alerts");
    EXPECT_EQ(oOps.m_vecChannels,
              (std::vector<relay_proto::CHANNEL>{relay_proto::CH_MAIL, relay_proto::CH_SMS}));
    EXPECT_EQ(oOps.m_eSource, relayd::KS_CONFIG);
    EXPECT_TRUE(oConfig.m_vecKeys[1].m_vecChannels.empty());
    EXPECT_EQ(oConfig.m_vecKeys[1].m_eSource, relayd::KS_CONFIG);
    EXPECT_TRUE(relayd::FinishConfig(oConfig, sErrMsg)) << sErrMsg;
}

TEST(RelaydConfigFile, AnEmptyFileKeepsTheDefaults) {
    SConfig oConfig;
    std::string sErrMsg;
    ASSERT_TRUE(LoadText("# nothing\n", oConfig, sErrMsg)) << sErrMsg;
    EXPECT_EQ(relayd::DescribeConfig(oConfig), relayd::DescribeConfig(SConfig()));
}

TEST(RelaydConfigFile, AMissingFileIsNamed) {
    SConfig oConfig;
    std::string sErrMsg;
    EXPECT_FALSE(relayd::LoadConfigFile("/nonexistent/relayd.toml", oConfig, sErrMsg));
    EXPECT_EQ(sErrMsg, "/nonexistent/relayd.toml: cannot open: No such file or directory");
}

// The example the package installs is valid, and sets every key to its default but the
// store, which it puts where the package keeps its data.
TEST(RelaydConfigFile, ThePackagedExampleHoldsTheDefaults) {
    SConfig oConfig;
    std::string sErrMsg;
    ASSERT_TRUE(
        relayd::LoadConfigFile(FANOUT_SOURCE_DIR "/packaging/relayd.toml", oConfig, sErrMsg))
        << sErrMsg;
    EXPECT_TRUE(relayd::FinishConfig(oConfig, sErrMsg)) << sErrMsg;
    SConfig oExpected;
    oExpected.m_sStore = "/var/lib/fanout-relay/fanout-relay.db";
    ASSERT_TRUE(relayd::FinishConfig(oExpected, sErrMsg)) << sErrMsg;
    EXPECT_EQ(relayd::DescribeConfig(oConfig), relayd::DescribeConfig(oExpected));
}

// Secrets from files: the first line is the secret, a secret given both ways or a file
// that cannot serve is refused naming the setting, and none of it is ever shown.
TEST(RelaydSecretFiles, FirstLineOfEachFileOneWayOnly) {
    test_support::CTempDir oDir;
    const std::string sFile = oDir.WriteFile("secret", "S3CRET\nsecond line\n");
    const std::string sEmpty = oDir.WriteFile("empty", "\n");
    struct SRow {
        std::function<void(SConfig&)> m_fnChange;
        const char* m_szError;  // "" when the settings are valid
    } const kRows[] = {
        {[&](SConfig& c) { c.m_sHttpTokenFile = sFile; }, ""},
        {[&](SConfig& c) { c.m_oMail.m_sPasswordFile = sFile; }, ""},
        {[&](SConfig& c) { c.m_aWebhooks[relay_proto::CH_ZEPH].m_sSecretFile = sFile; }, ""},
        {[&](SConfig& c) {
             c.m_sHttpTokenFile = sFile;
             c.m_sHttpToken = "t";
         },
         "http_token_file: the secret is also given in the configuration"},
        {[&](SConfig& c) {
             c.m_oMail.m_sPasswordFile = sFile;
             c.m_oMail.m_sSmtp = "smtp://u:pw@mail.example.com";
         },
         "mail.password_file: the SMTP URL holds a password too"},
        {[&](SConfig& c) {
             c.m_aWebhooks[relay_proto::CH_SMS].m_sSecretFile = sFile;
             c.m_aWebhooks[relay_proto::CH_SMS].m_sSecret = "s";
         },
         "sms.secret_file: the secret is also given"},
        {[&](SConfig& c) { c.m_sHttpTokenFile = oDir.Path() + "/missing"; },
         "http_token_file: cannot read"},
        {[&](SConfig& c) { c.m_oMail.m_sPasswordFile = sEmpty; },
         "mail.password_file: " /* then the path */},
    };
    for (size_t i = 0; i < sizeof(kRows) / sizeof(kRows[0]); ++i) {
        SConfig oConfig;
        kRows[i].m_fnChange(oConfig);
        std::string sErrMsg;
        const bool bOk = relayd::LoadSecretFiles(oConfig, sErrMsg);
        EXPECT_EQ(bOk, kRows[i].m_szError[0] == '\0') << "row " << i << ": " << sErrMsg;
        EXPECT_EQ(sErrMsg.find(kRows[i].m_szError), 0u) << "row " << i << ": " << sErrMsg;
        if (bOk) {
            const bool bRead = oConfig.m_sHttpToken == "S3CRET" ||
                               oConfig.m_oMail.m_sPassword == "S3CRET" ||
                               oConfig.m_aWebhooks[relay_proto::CH_ZEPH].m_sSecret == "S3CRET";
            EXPECT_TRUE(bRead) << "row " << i;
            EXPECT_EQ(relayd::DescribeConfig(oConfig).find("S3CRET"), std::string::npos);
        }
    }
}

// One warning for a configuration that holds a secret and that every user may read.
TEST(RelaydSecretFiles, WorldReadableConfigWithSecretIsWarnedOf) {
    test_support::CTempDir oDir;
    const std::string sPath = oDir.WriteFile("relayd.toml", "");
    SConfig oSecret;
    oSecret.m_oMail.m_sSmtp = "smtps://u:pw@mail.example.com";
    const struct {
        mode_t oMode;
        bool bSecret;
        bool bWarned;
    } aRows[] = {{0644, true, true}, {0640, true, false}, {0644, false, false}};
    for (const auto& oRow : aRows) {
        ASSERT_EQ(chmod(sPath.c_str(), oRow.oMode), 0);
        const std::string sWarning =
            relayd::ReadableSecretWarning(sPath, oRow.bSecret ? oSecret : SConfig());
        EXPECT_EQ(!sWarning.empty(), oRow.bWarned) << std::oct << oRow.oMode << " " << sWarning;
        EXPECT_EQ(sWarning.find("pw"), std::string::npos) << sWarning;
    }
}

TEST(RelaydFinishConfig, ChecksAcrossSettings) {
    struct SRow {
        std::function<void(SConfig&)> m_fnChange;
        const char* m_szError;  // "" when the settings are valid
    } const kRows[] = {
        {[](SConfig&) {}, ""},
        {[](SConfig& c) { c.m_sHttp = "off"; }, ""},
        {[](SConfig& c) { c.m_sHttp = "[::1]:8080"; }, ""},
        {[](SConfig& c) { c.m_sHttp = "127.0.0.2:80"; }, ""},
        {[](SConfig& c) { c.m_sHttp = "0.0.0.0:12464"; },
         "http: '0.0.0.0:12464' is reachable from other machines; set http_token to serve it"},
        {[](SConfig& c) { c.m_sHttp = "[::]:12464"; }, "http: '[::]:12464' is reachable"},
        {[](SConfig& c) { c.m_sHttp = "192.0.2.7:80"; }, "http: '192.0.2.7:80' is reachable"},
        {[](SConfig& c) {
             c.m_sHttp = "0.0.0.0:12464";
             c.m_sHttpToken = "t";
         },
         ""},
        {[](SConfig& c) { c.m_sHttp = "localhost:80"; }, "http: 'localhost:80' is not ADDR:PORT"},
        {[](SConfig& c) { c.m_sHttpToken = "a\tb"; }, "http_token: may hold only visible ASCII"},
        {[](SConfig& c) { c.m_vecListen = {}; }, "listen: no address to serve"},
        {[](SConfig& c) {
             c.m_vecListen = {"127.0.0.1", "::1", "0.0.0.0", "::"};
         },
         ""},
        {[](SConfig& c) {
             c.m_vecListen = {"::1", "0::1"};
         },
         "listen: '0::1' is the same address as '::1'"},
        {[](SConfig& c) {
             c.m_vecListen = {"127.0.0.1", "localhost"};
         },
         "listen: 'localhost' is not an IPv4 or IPv6 address"},
        {[](SConfig& c) { c.m_iPortOffset = 53072; }, ""},
        {[](SConfig& c) { c.m_iPortOffset = -12459; }, ""},
        {[](SConfig& c) { c.m_iPortOffset = 53073; },
         "port_offset: 53073 would move a channel port outside 1 to 65535"},
        {[](SConfig& c) { c.m_iPortOffset = -12460; }, "port_offset: -12460 would move"},
        {[](SConfig& c) { c.m_sStore = ""; }, "store: empty"},
        {[](SConfig& c) { c.m_vecAllowText = {}; },
         "allow: no network, so every client would be refused"},
        {[](SConfig& c) { c.m_vecAllowText = {"::1/129"}; }, "allow: '::1/129' is not a network"},
        {[](SConfig& c) { c.m_llDedupeWindowMs = -1; },
         "dedupe_window: -1ms is not from 0s to 36500d"},
        {[](SConfig& c) { c.m_llRetentionMs = 0; }, ""},
        {[](SConfig& c) { c.m_llRetentionMs = 24LL * 3600 * 1000; }, ""},
        {[](SConfig& c) { c.m_llRetentionMs = 3600 * 1000; },
         "retention (1h) is shorter than dedupe_window (1d); use 0s to keep every message"},
        {[](SConfig& c) { c.m_dwMaxConnections = 0; },
         "max_connections: 0 is not from 1 to 1000000"},
        {[](SConfig& c) { c.m_llReadTimeoutMs = 0; },
         "read_timeout: 0ms is not from 1ms to 36500d"},
        {[](SConfig& c) { c.m_dwMaxPackage = 42; }, "max_package: 42 is not from 43 to 4294967289"},
        {[](SConfig& c) { c.m_dwMaxPackage = 4294967290u; },
         "max_package: 4294967290 is not from 43"},
        {[](SConfig& c) { c.m_oMail.m_sSmtp = "smtp://mail.example.com:25"; }, ""},
        {[](SConfig& c) { c.m_oMail.m_sSmtp = "mail.example.com:25"; },
         "mail.smtp: 'mail.example.com:25': expected a URL"},
        {[](SConfig& c) { c.m_oMail.m_sFrom = "a@b\r\nBcc: x@y"; }, "mail.from:"},
        {[](SConfig& c) { c.m_oMail.m_sDomain = ""; }, "mail.domain:"},
        // The settings the delivery engine and the HTTP server rely on: one rule each,
        // so what --check-config accepts also starts.
        {[](SConfig& c) { c.m_oMail.m_sDomain = "a..b"; },
         "mail.domain: 'a..b' is not a domain name"},
        {[](SConfig& c) { c.m_oMail.m_sDomain = "exa mple.com"; }, "mail.domain:"},
        {[](SConfig& c) { c.m_oMail.m_sDomain = "example.com."; }, "mail.domain:"},
        {[](SConfig& c) { c.m_oMail.m_sDomain = "-x.example.com"; }, "mail.domain:"},
        {[](SConfig& c) { c.m_oMail.m_sDomain = std::string(254, 'a'); }, "mail.domain:"},
        {[](SConfig& c) { c.m_oMail.m_sDomain = "mail-1.example.com"; }, ""},
        {[](SConfig& c) { c.m_oMail.m_sFrom = "a@b..c"; },
         "mail.from: 'a@b..c' is not a mail address"},
        {[](SConfig& c) { c.m_oMail.m_sFrom = "Relay <a@example.org>"; }, "mail.from:"},
        {[](SConfig& c) { c.m_oMail.m_sFrom = "a@b@example.org"; }, "mail.from:"},
        {[](SConfig& c) { c.m_oMail.m_sFrom = "a b@example.org"; }, "mail.from:"},
        {[](SConfig& c) { c.m_oMail.m_sFrom = "@example.org"; }, "mail.from:"},
        {[](SConfig& c) { c.m_oMail.m_sFrom = "a@"; }, "mail.from:"},
        {[](SConfig& c) { c.m_oMail.m_sFrom = "a@-b"; }, "mail.from:"},
        {[](SConfig& c) { c.m_oMail.m_sFrom = "relay+x@example.org"; }, ""},
        {[](SConfig& c) { c.m_sHttp = "[::ffff:127.0.0.1]:38464"; }, ""},
        {[](SConfig& c) { c.m_sHttp = "[::ffff:10.0.0.1]:38464"; },
         "http: '[::ffff:10.0.0.1]:38464' is reachable"},
        {[](SConfig& c) { c.m_sHttp = "127.0.0.1:0"; }, "http: '127.0.0.1:0': the port must"},
        {[](SConfig& c) { c.m_oMail.m_sSmtp = "http://mail.example.org"; }, "mail.smtp: "},
        {[](SConfig& c) { c.m_aWebhooks[relay_proto::CH_ZEPH].m_sUrl = "file:///etc/passwd"; },
         "zeph.webhook: "},
        {[](SConfig& c) { c.m_oDelivery.m_llRetryMaxMs = 999; },
         "delivery.retry_initial (1s) is longer than delivery.retry_max (999ms)"},
        {[](SConfig& c) { c.m_aWebhooks[relay_proto::CH_SMS].m_sUrl = "https://h/sms"; }, ""},
        {[](SConfig& c) { c.m_aWebhooks[relay_proto::CH_SMS].m_sUrl = "smtp://h"; },
         "sms.webhook: 'smtp://h': expected a URL starting with http:// or https://"},
        {[](SConfig& c) { c.m_aWebhooks[relay_proto::CH_LUMO].m_sUrl = "https://"; },
         "lumo.webhook:"},
        {[](SConfig& c) { c.m_oDelivery.m_llRetryInitialMs = c.m_oDelivery.m_llRetryMaxMs; }, ""},
        {[](SConfig& c) { c.m_oDelivery.m_llRetryInitialMs = 7200000; },
         "delivery.retry_initial (2h) is longer than delivery.retry_max (1h)"},
        {[](SConfig& c) { c.m_oDelivery.m_llSyncTimeoutMs = 0; },
         "delivery.sync_timeout: 0ms is not from 1ms"},
        {[](SConfig& c) { c.m_oDelivery.m_llAttemptTimeoutMs = 0; }, "delivery.attempt_timeout:"},
        {[](SConfig& c) { c.m_oDelivery.m_llMaxAgeMs = 0; }, "delivery.max_age:"},
        {[](SConfig& c) {
             c.m_vecKeys.resize(2);
             c.m_vecKeys[0].m_sId = "a";
             c.m_vecKeys[1].m_sId = "b";
         },
         ""},
        {[](SConfig& c) {
             c.m_vecKeys.resize(2);
             c.m_vecKeys[0].m_sId = "a";
             c.m_vecKeys[1].m_sId = "a";
         },
         "keys.id: 'a' is given to more than one key"},
        {[](SConfig& c) { c.m_vecKeys.resize(1); }, "keys.id: empty"},
        {[](SConfig& c) {
             c.m_vecKeys.resize(1);
             c.m_vecKeys[0].m_sId = "a";
             c.m_vecKeys[0].m_vecCc = {"x y"};
         },
         "keys.receivers/cc: 'x y' is not a name"},
        {[](SConfig& c) { c.m_dwMaxConnectionsPerPeer = 0; },
         "max_connections_per_peer: 0 is not from 1 to 1000000"},
        {[](SConfig& c) { c.m_ddwMaxPendingBytes = 16777221; },
         "max_pending_bytes: 16777221 is less than one frame of max_package (16777222 bytes)"},
        {[](SConfig& c) {
             c.m_ddwMaxPendingBytes = 1006;
             c.m_dwMaxPackage = 1000;
         },
         ""},
    };
    for (size_t i = 0; i < sizeof(kRows) / sizeof(kRows[0]); ++i) {
        SConfig oConfig;
        kRows[i].m_fnChange(oConfig);
        std::string sErrMsg;
        const bool bOk = relayd::FinishConfig(oConfig, sErrMsg);
        const std::string sExpected = kRows[i].m_szError;
        EXPECT_EQ(bOk, sExpected.empty()) << "row " << i << ": " << sErrMsg;
        EXPECT_TRUE(Contains(sErrMsg, sExpected)) << "row " << i << "\n got: " << sErrMsg;
        // The delivery engine's check at start: never a refusal FinishConfig let pass.
        std::string sDeliveryErr;
        if (!relayd::CheckDeliveryConfig(oConfig, sDeliveryErr)) {
            EXPECT_EQ(sDeliveryErr, sErrMsg) << "row " << i;
        }
    }
}

TEST(RelaydFinishConfig, ParsesTheAllowList) {
    SConfig oConfig;
    std::string sErrMsg;
    ASSERT_TRUE(relayd::FinishConfig(oConfig, sErrMsg)) << sErrMsg;
    ASSERT_EQ(oConfig.m_vecAllow.size(), 2u);
    EXPECT_FALSE(oConfig.m_vecAllow[0].m_bIpv6);
    EXPECT_EQ(oConfig.m_vecAllow[0].m_cPrefixLen, 8);
    EXPECT_EQ(oConfig.m_vecAllow[0].m_aAddr[0], 127);
    EXPECT_TRUE(oConfig.m_vecAllow[1].m_bIpv6);
    EXPECT_EQ(oConfig.m_vecAllow[1].m_cPrefixLen, 128);
    // Finishing again replaces the list instead of adding to it.
    ASSERT_TRUE(relayd::FinishConfig(oConfig, sErrMsg)) << sErrMsg;
    EXPECT_EQ(oConfig.m_vecAllow.size(), 2u);
}

// argv for the parser: program name first.
bool Parse(std::vector<std::string> vecArgs, relayd::SRelaydOptions& oOpts, std::string& sErrMsg) {
    vecArgs.insert(vecArgs.begin(), "fanout_relayd");
    std::vector<char*> vecArgv;
    for (std::string& sArg : vecArgs) {
        vecArgv.push_back(&sArg[0]);
    }
    vecArgv.push_back(nullptr);
    return relayd::ParseRelaydOptions(static_cast<int>(vecArgs.size()), vecArgv.data(), oOpts,
                                      sErrMsg);
}

// How descriptors are shared: intake keeps max_connections while the limit allows, and
// is never left without a connection.
TEST(RelaydDescriptorShare, IntakeGetsWhatTheLimitLeaves) {
    struct SRow {
        uint64_t m_ddwLimit;
        uint64_t m_ddwOpen;
        bool m_bHttp;
        uint32_t m_dwIntake;
        uint32_t m_dwHttp;
        const char* m_szText;
        uint32_t m_dwHttpMax = 256;  // http_max_connections
    } const kRows[] = {
        {1048576, 10, true, 4096, 256, "max_connections 4096"},
        {4430, 10, true, 4096, 256, "max_connections 4096"},
        {4429, 10, true, 4095, 256, "max_connections 4095 (lowered from 4096: 4429 descriptors)"},
        {200, 10, true, 92, 30, "max_connections 92 (lowered from 4096: 200 descriptors)"},
        {200, 10, false, 122, 0, "max_connections 122 (lowered from 4096: 200 descriptors)"},
        {50, 10, true, 1, 0, "max_connections 1 (lowered from 4096: 50 descriptors)"},
        {200, 10, true, 106, 16, "max_connections 106 (lowered from 4096: 200 descriptors)", 16},
    };
    for (size_t i = 0; i < sizeof(kRows) / sizeof(kRows[0]); ++i) {
        SConfig oConfig;
        oConfig.m_sHttp = kRows[i].m_bHttp ? "127.0.0.1:12464" : "off";
        oConfig.m_dwHttpMaxConnections = kRows[i].m_dwHttpMax;
        const relayd::SDescriptorShare oShare =
            relayd::ShareDescriptors(oConfig, kRows[i].m_ddwLimit, kRows[i].m_ddwOpen);
        EXPECT_EQ(kRows[i].m_dwIntake, oShare.m_dwIntake) << "row " << i;
        EXPECT_EQ(kRows[i].m_dwHttp, oShare.m_dwHttp) << "row " << i;
        EXPECT_EQ(kRows[i].m_szText, relayd::DescribeShare(oConfig, oShare, kRows[i].m_ddwLimit))
            << "row " << i;
    }
}

TEST(RelaydOptions, Parses) {
    struct SRow {
        std::vector<std::string> m_vecArgs;
        const char* m_szError;  // "" when the line is valid
        std::function<bool(const relayd::SRelaydOptions&)> m_fnCheck;
    } const kRows[] = {
        {{},
         "",
         [](const relayd::SRelaydOptions& o) {
             return o.m_eMode == relayd::RM_SERVE && o.m_sConfigPath.empty() &&
                    o.m_vecListen.empty() && !o.m_bPortOffsetSet && !o.m_bHttpSet && !o.m_bStoreSet;
         }},
        {{"--help"},
         "",
         [](const relayd::SRelaydOptions& o) { return o.m_eMode == relayd::RM_HELP; }},
        {{"-h", "--bogus"},
         "",
         [](const relayd::SRelaydOptions& o) { return o.m_eMode == relayd::RM_HELP; }},
        {{"--version"},
         "",
         [](const relayd::SRelaydOptions& o) { return o.m_eMode == relayd::RM_VERSION; }},
        {{"--dump", "-c", "a.toml"},
         "",
         [](const relayd::SRelaydOptions& o) {
             return o.m_eMode == relayd::RM_DUMP && o.m_sConfigPath == "a.toml";
         }},
        {{"--check-config"},
         "",
         [](const relayd::SRelaydOptions& o) { return o.m_eMode == relayd::RM_CHECK_CONFIG; }},
        {{"--check"},  // a prefix no other option shares
         "",
         [](const relayd::SRelaydOptions& o) { return o.m_eMode == relayd::RM_CHECK_CONFIG; }},
        {{"--check-config", "--check-config"},
         "",
         [](const relayd::SRelaydOptions& o) { return o.m_eMode == relayd::RM_CHECK_CONFIG; }},
        {{"-c", "a.toml", "-c", "b.toml"},
         "",
         [](const relayd::SRelaydOptions& o) { return o.m_sConfigPath == "b.toml"; }},
        {{"--listen", "::1", "--listen=127.0.0.2"},
         "",
         [](const relayd::SRelaydOptions& o) {
             return o.m_vecListen == std::vector<std::string>{"::1", "127.0.0.2"};
         }},
        {{"--port-offset", "-5"},
         "",
         [](const relayd::SRelaydOptions& o) {
             return o.m_bPortOffsetSet && o.m_iPortOffset == -5;
         }},
        {{"--port-offset=0"},
         "",
         [](const relayd::SRelaydOptions& o) {
             return o.m_bPortOffsetSet && o.m_iPortOffset == 0;
         }},
        {{"--port-offset", "53072"},
         "",
         [](const relayd::SRelaydOptions& o) { return o.m_iPortOffset == 53072; }},
        {{"--http", "off"},
         "",
         [](const relayd::SRelaydOptions& o) { return o.m_bHttpSet && o.m_sHttp == "off"; }},
        {{"--http=[::1]:9000"},
         "",
         [](const relayd::SRelaydOptions& o) { return o.m_sHttp == "[::1]:9000"; }},
        {{"--store", "x.db"},
         "",
         [](const relayd::SRelaydOptions& o) { return o.m_bStoreSet && o.m_sStore == "x.db"; }},
        {{"--dump", "--check-config"}, "choose one of --dump and --check-config", nullptr},
        {{"--dump=yes"}, "--dump takes no value", nullptr},
        {{"--listen", "localhost"},
         "--listen: 'localhost' is not an IPv4 or IPv6 address",
         nullptr},
        {{"--listen"}, "--listen needs a value", nullptr},
        {{"-c"}, "-c needs a value", nullptr},
        {{"-c", ""}, "-c: needs a file", nullptr},
        {{"--port-offset", "x"}, "--port-offset: 'x' is not an integer", nullptr},
        {{"--port-offset", "-"}, "--port-offset: '-' is not an integer", nullptr},
        {{"--port-offset", "5 "}, "--port-offset: '5 ' is not an integer", nullptr},
        {{"--port-offset", "99999999999"},
         "--port-offset: '99999999999' is not an integer",
         nullptr},
        {{"--port-offset", "53073"},
         "--port-offset: 53073 would move a channel port outside 1 to 65535",
         nullptr},
        {{"--http", "::1:9000"}, "--http: '::1:9000' is not ADDR:PORT", nullptr},
        {{"--store", ""}, "--store: empty", nullptr},
        {{"--bogus"}, "unknown option '--bogus'", nullptr},
        {{"--bogus=1"}, "unknown option '--bogus'", nullptr},
        {{"--help=1"}, "--help takes no value", nullptr},
        {{"-x"}, "unknown option '-x'", nullptr},
        {{"stray"}, "unexpected argument 'stray'", nullptr},
        {{"--listen", "nope", "--help"}, "--listen: 'nope'", nullptr},
    };
    for (size_t i = 0; i < sizeof(kRows) / sizeof(kRows[0]); ++i) {
        relayd::SRelaydOptions oOpts;
        std::string sErrMsg;
        const bool bOk = Parse(kRows[i].m_vecArgs, oOpts, sErrMsg);
        const std::string sExpected = kRows[i].m_szError;
        ASSERT_EQ(bOk, sExpected.empty()) << "row " << i << ": " << sErrMsg;
        if (bOk) {
            EXPECT_TRUE(kRows[i].m_fnCheck(oOpts)) << "row " << i;
        } else {
            EXPECT_TRUE(Contains(sErrMsg, sExpected)) << "row " << i << "\n got: " << sErrMsg;
            EXPECT_EQ(sErrMsg.find('\n'), std::string::npos) << "row " << i;
        }
    }
}

TEST(RelaydOptions, OverrideTheFile) {
    test_support::CTempDir oDir;
    const std::string sPath = oDir.WriteFile(
        "relayd.toml",
        "listen = [\"127.0.0.2\"]\nport_offset = 5\nhttp = \"off\"\nstore = \"file.db\"\n"
        "require_key = true\n");
    struct SRow {
        std::vector<std::string> m_vecArgs;
        const char* m_szError;
        std::function<bool(const SConfig&)> m_fnCheck;
    } const kRows[] = {
        {{"-c", sPath},
         "",
         [](const SConfig& c) {
             return c.m_vecListen == std::vector<std::string>{"127.0.0.2"} &&
                    c.m_iPortOffset == 5 && c.m_sHttp == "off" && c.m_sStore == "file.db" &&
                    c.m_bRequireKey && c.m_vecAllow.size() == 2;
         }},
        {{"-c", sPath, "--listen", "::1", "--listen", "127.0.0.3", "--port-offset", "7", "--http",
          "127.0.0.1:1", "--store", "opt.db"},
         "",
         [](const SConfig& c) {
             return c.m_vecListen == std::vector<std::string>{"::1", "127.0.0.3"} &&
                    c.m_iPortOffset == 7 && c.m_sHttp == "127.0.0.1:1" && c.m_sStore == "opt.db" &&
                    c.m_bRequireKey;
         }},
        {{"--port-offset", "0", "-c", sPath},
         "",
         [](const SConfig& c) { return c.m_iPortOffset == 0; }},
        {{},
         "",
         [](const SConfig& c) {
             return c.m_sStore == "fanout-relay.db" && c.m_sHttp == "127.0.0.1:12464";
         }},
        {{"-c", sPath, "--http", "0.0.0.0:80"},
         "http: '0.0.0.0:80' is reachable from other machines",
         nullptr},
        {{"-c", oDir.Path() + "/missing.toml"}, "missing.toml: cannot open", nullptr},
    };
    for (size_t i = 0; i < sizeof(kRows) / sizeof(kRows[0]); ++i) {
        relayd::SRelaydOptions oOpts;
        std::string sErrMsg;
        ASSERT_TRUE(Parse(kRows[i].m_vecArgs, oOpts, sErrMsg)) << "row " << i << ": " << sErrMsg;
        SConfig oConfig;
        const bool bOk = relayd::LoadSettings(oOpts, oConfig, sErrMsg);
        const std::string sExpected = kRows[i].m_szError;
        ASSERT_EQ(bOk, sExpected.empty()) << "row " << i << ": " << sErrMsg;
        if (bOk) {
            EXPECT_TRUE(kRows[i].m_fnCheck(oConfig)) << "row " << i;
        } else {
            EXPECT_TRUE(Contains(sErrMsg, sExpected)) << "row " << i << "\n got: " << sErrMsg;
        }
    }
}

TEST(RelaydOptions, HelpAndVersionText) {
    const std::string sHelp = relayd::RelaydUsageText();
    for (const char* szOption :
         {"-c FILE", "--listen ADDR", "--port-offset N", "--http ADDR:PORT", "--http off",
          "--store URL", "--dump", "--check-config", "--help", "--version"}) {
        EXPECT_TRUE(Contains(sHelp, szOption)) << szOption;
    }
    EXPECT_EQ(relayd::RelaydVersionText().rfind("fanout_relayd ", 0), 0u);
}

TEST(RelaydDescribeConfig, ShowsSettingsButNoSecret) {
    SConfig oConfig;
    oConfig.m_sHttpToken = "TOKEN-1";
    oConfig.m_sStore = "postgresql://relay:DBPASS@db.example.com/relay";
    oConfig.m_oMail.m_sSmtp = "smtps://user:MAILPASS@mail.example.com:465";
    oConfig.m_aWebhooks[relay_proto::CH_ZEPH] = {"https://hook:HOOKPASS@hooks.example.com/z",
                                                 "ZEPHSECRET", ""};
    oConfig.m_aWebhooks[relay_proto::CH_LUMO] = {"https://hooks.example.com/l", "", ""};
    relayd::SKey oKey;
    oKey.m_sId = "ops";
    oKey.m_vecReceivers = {"alice", "bob"};
    oKey.m_sSubject = "two\nlines";
    oKey.m_vecChannels = {relay_proto::CH_SMS};
    oConfig.m_vecKeys.push_back(oKey);
    std::string sErrMsg;
    ASSERT_TRUE(relayd::FinishConfig(oConfig, sErrMsg)) << sErrMsg;

    const std::string sText = relayd::DescribeConfig(oConfig);
    for (const char* szSecret : {"TOKEN-1", "DBPASS", "MAILPASS", "HOOKPASS", "ZEPHSECRET"}) {
        EXPECT_FALSE(Contains(sText, szSecret)) << szSecret << " in:\n" << sText;
    }
    for (const char* szLine :
         {"listen = 127.0.0.1\n",
          "port_offset = 0 (ports 12460 mail, 12461 zeph, 12462 lumo, 12463 sms)\n",
          "http = 127.0.0.1:12464\n",
          "http_token = (set)\n",
          "store = postgresql://relay:(set)@db.example.com/relay\n",
          "allow = 127.0.0.0/8, ::1/128\n",
          "require_key = false\n",
          "dedupe_window = 1d\n",
          "max_connections = 4096\n",
          "http_max_connections = 256\n",
          "read_timeout = 10s\n",
          "max_package = 16777216\n",
          "mail: deliver over smtps://user:(set)@mail.example.com:465 from fanout-relay@localhost "
          "to NAME@localhost\n",
          "zeph: POST to https://hook:(set)@hooks.example.com/z, signed with secret (set)\n",
          "lumo: POST to https://hooks.example.com/l, unsigned\n",
          "sms: capture only\n",
          "delivery.sync = false\n",
          "delivery.sync_timeout = 2500ms\n",
          "delivery.attempt_timeout = 30s\n",
          "delivery.retry_initial = 1s\n",
          "delivery.retry_max = 1h\n",
          "delivery.max_age = 1d\n",
          "key ops: receivers alice, bob; cc (none); subject \"two\\x0Alines\"; channels sms\n"}) {
        EXPECT_TRUE(Contains(sText, szLine)) << "missing: " << szLine << "in:\n" << sText;
    }
    EXPECT_TRUE(Contains(relayd::DescribeConfig(SConfig()),
                         "http_token = (none)\nstore = fanout-relay.db\n"));
}

}  // namespace

namespace {

std::string ReadSourceFile(const std::string& sRelPath) {
    FILE* pFile = fopen((std::string(FANOUT_SOURCE_DIR) + "/" + sRelPath).c_str(), "rb");
    std::string sText;
    if (pFile == nullptr) {
        ADD_FAILURE() << "cannot open " << sRelPath;
        return sText;
    }
    char aBuf[4096];
    size_t nRead = 0;
    while ((nRead = fread(aBuf, 1, sizeof(aBuf), pFile)) > 0) {
        sText.append(aBuf, nRead);
    }
    fclose(pFile);
    return sText;
}

// The manual page names every option of the help text and every key of the example
// configuration (in roff, with its hyphens escaped).
TEST(RelaydManPage, NamesEveryOptionAndKey) {
    const std::string sPage = ReadSourceFile("packaging/fanout_relayd.8");
    auto Roff = [](const std::string& sText) {
        std::string sOut;
        for (const char c : sText) {
            sOut += (c == '-') ? std::string("\\-") : std::string(1, c);
        }
        return sOut;
    };
    const std::string sHelp = relayd::RelaydUsageText();
    for (size_t nAt = sHelp.find("  -"); nAt != std::string::npos;
         nAt = sHelp.find("  -", nAt + 1)) {
        const size_t nEnd = sHelp.find_first_of(" ,\n", nAt + 2);
        const std::string sOption = sHelp.substr(nAt + 2, nEnd - nAt - 2);
        EXPECT_TRUE(Contains(sPage, Roff(sOption))) << sOption;
    }
    const std::string sExample = ReadSourceFile("packaging/relayd.toml");
    size_t nKeys = 0;
    for (size_t nAt = 0; nAt < sExample.size();) {
        size_t nEnd = sExample.find('\n', nAt);
        nEnd = (nEnd == std::string::npos) ? sExample.size() : nEnd;
        std::string sLine = sExample.substr(nAt, nEnd - nAt);
        nAt = nEnd + 1;
        sLine = (sLine.compare(0, 1, "#") == 0) ? sLine.substr(1) : sLine;
        const size_t nEq = sLine.find(" = ");
        if (nEq != std::string::npos && sLine.find(' ') == nEq) {
            EXPECT_TRUE(Contains(sPage, ".BR " + sLine.substr(0, nEq)) ||
                        Contains(sPage, ".B " + sLine.substr(0, nEq)))
                << sLine;
            ++nKeys;
        }
    }
    EXPECT_GE(nKeys, 30u);
}

}  // namespace
