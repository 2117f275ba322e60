// The one redaction routine: every URL form the store, SMTP and webhook settings accept,
// with the secret gone and everything else kept for the reader.
#include <gtest/gtest.h>

#include <string>

#include "relayd/record/redact.h"

namespace {

TEST(Redact, EveryFormHidesTheSecretAndKeepsTheRest) {
    struct {
        const char* szInput;
        const char* szExpected;
    } const aRows[] = {
        {"fanout-relay.db", "fanout-relay.db"},
        {"/var/lib/fanout/relay.db", "/var/lib/fanout/relay.db"},
        {"postgresql://relay@db/relay", "postgresql://relay@db/relay"},
        {"postgresql://relay:SECRET@db/relay", "postgresql://relay:(set)@db/relay"},
        {"postgres://relay:SECRET@db:5432/relay", "postgres://relay:(set)@db:5432/relay"},
        {"postgresql://u:SECRET@h1:5432,h2:5433/db?target_session_attrs=read-write",
         "postgresql://u:(set)@h1:5432,h2:5433/db?target_session_attrs=read-write"},
        {"postgresql://u:SE%40CRET@db/r", "postgresql://u:(set)@db/r"},
        {"postgresql://u:SE@CR/ET@db/r", "postgresql://u:(set)@db/r"},
        {"postgresql://db/relay?user=u&password=SECRET&sslmode=require",
         "postgresql://db/relay?user=u&password=(set)&sslmode=require"},
        {"postgresql://db/relay?pass%77ord=SECRET", "postgresql://db/relay?pass%77ord=(set)"},
        {"postgresql://db/relay?PASSWORD=SECRET", "postgresql://db/relay?PASSWORD=(set)"},
        {"postgresql://db/relay?sslpassword=SECRET#x", "postgresql://db/relay?sslpassword=(set)#x"},
        {"postgresql://%2Fvar%2Frun%2Fpg/relay?password=SECRET",
         "postgresql://%2Fvar%2Frun%2Fpg/relay?password=(set)"},
        {"host=db password=SECRET dbname=relay", "host=db password=(set) dbname=relay"},
        {"host=db password = 'SEC RET' dbname=relay", "host=db password = (set) dbname=relay"},
        {"host=db password='SE\\'C RET' user=u", "host=db password=(set) user=u"},
        {"smtp://user:SECRET@mail.example.com:587", "smtp://user:(set)@mail.example.com:587"},
        {"smtps://user;AUTH=PLAIN:SECRET@mail", "smtps://user;AUTH=PLAIN:(set)@mail"},
        {"smtps://relay@mail.example.com", "smtps://relay@mail.example.com"},
        {"https://hook:SECRET@hooks.example.com/z", "https://hook:(set)@hooks.example.com/z"},
        {"https://hooks.example.com/x?token=SECRET&a=1",
         "https://hooks.example.com/x?token=(set)&a=1"},
        {"https://hooks.example.com/x?api_key=SECRET", "https://hooks.example.com/x?api_key=(set)"},
        {"http://[::1]:8080/x?id=7", "http://[::1]:8080/x?id=7"},
        {"https://hooks.example.com:8443/u/@me", "https://hooks.example.com:8443/u/@me"},
    };
    for (const auto& oRow : aRows) {
        const std::string sOut = relayd::Redacted(oRow.szInput);
        EXPECT_EQ(sOut, oRow.szExpected) << "input: " << oRow.szInput;
        EXPECT_EQ(sOut.find("SE"), std::string::npos) << "input: " << oRow.szInput;
    }
}

// A library's error that quotes a piece of the URL loses the secret in it too.
TEST(Redact, SecretsQuotedInAnErrorAreHidden) {
    const struct {
        const char* szMessage;
        const char* szUrl;
        const char* szExpected;
    } aRows[] = {
        {"invalid percent-encoded token: \"pa%zzSECRET\"", "postgresql://u:pa%zzSECRET@h/db",
         "invalid percent-encoded token: \"(set)\""},
        {"bad value \"SECRET\"", "postgresql://h/db?password=SECRET", "bad value \"(set)\""},
        {"connection refused", "postgresql://u:SECRET@h/db", "connection refused"},
    };
    for (const auto& oRow : aRows) {
        EXPECT_EQ(relayd::WithoutSecretsOf(oRow.szMessage, oRow.szUrl), oRow.szExpected)
            << oRow.szMessage;
    }
}

}  // namespace
