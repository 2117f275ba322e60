// The store, run against every backend: SQLite in a temporary folder and PostgreSQL on a
// throw-away cluster (skipped with one line when no server binaries are installed).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "relayd/record/clock.h"
#include "relayd/store/sqlite_conn.h"
#include "relayd/store/store.h"
#include "tests/relayd_test_messages.h"
#include "tests/store_test_backends.h"
#include "tests/test_support.h"

using namespace relayd;
using relay_proto::CH_LUMO;
using relay_proto::CH_MAIL;
using relay_proto::CH_SMS;
using relay_proto::CH_ZEPH;

namespace {

const int64_t kNow = 1796631889123LL;
const std::vector<relay_proto::CHANNEL> kAllChannels = {CH_MAIL, CH_ZEPH, CH_LUMO, CH_SMS};

// A 32-byte package hash that differs for every seed.
std::string Hash(const std::string& sSeed) {
    std::string sHash = sSeed;
    sHash.resize(32, '#');
    return sHash;
}

SMessage MakeMessage(relay_proto::CHANNEL eChannel, const std::string& sSeed,
                     int64_t llReceivedAtMs = kNow) {
    SMessage oMessage;
    oMessage.m_eChannel = eChannel;
    oMessage.m_eStatus = MS_QUEUED;
    oMessage.m_llReceivedAtMs = llReceivedAtMs;
    oMessage.m_llNextAttemptMs = llReceivedAtMs;
    oMessage.m_sPeer = "127.0.0.1:40000";
    oMessage.m_dwTimestamp = 1796631889;
    oMessage.m_sSender = "qem_test";
    oMessage.m_vecReceivers = {"alice"};
    oMessage.m_sTitle = "title " + sSeed;
    oMessage.m_sContent = "content " + sSeed;
    oMessage.m_sPackageHash = Hash(sSeed);
    return oMessage;
}

class StoreTest : public ::testing::TestWithParam<BACKEND> {
protected:
    void SetUp() override {
        m_pBackend = MakeBackend(GetParam());
        if (!m_pBackend->Available()) {
            GTEST_SKIP() << m_pBackend->SkipReason();
        }
        m_sUrl = m_pBackend->NewStoreUrl();
        m_pStore = Open();
        ASSERT_TRUE(m_pStore != nullptr);
    }

    std::unique_ptr<IStore> Open() {
        std::string sErr;
        std::unique_ptr<IStore> pStore = OpenStore(m_sUrl, sErr);
        EXPECT_TRUE(pStore != nullptr) << sErr;
        return pStore;
    }

    // Stores the messages in one batch; returns the outcomes.
    std::vector<SInsertOutcome> Insert(std::vector<SMessage>& vecMessages,
                                       int64_t llSinceMs = kNow - 1000) {
        std::vector<SInsertOutcome> vecOutcomes;
        std::string sErr;
        EXPECT_TRUE(m_pStore->InsertBatch(vecMessages, llSinceMs, vecOutcomes, sErr)) << sErr;
        return vecOutcomes;
    }

    int64_t InsertOne(SMessage oMessage) {
        std::vector<SMessage> vecMessages{std::move(oMessage)};
        Insert(vecMessages);
        return vecMessages[0].m_llId;
    }

    SMessage Get(int64_t llId, bool bWithData = false) {
        SMessage oMessage;
        bool bFound = false;
        std::string sErr;
        EXPECT_TRUE(m_pStore->GetMessage(llId, bWithData, oMessage, bFound, sErr)) << sErr;
        EXPECT_TRUE(bFound) << "id " << llId;
        return oMessage;
    }

    std::vector<SMessage> Claim(int64_t llNowMs, uint32_t dwMax = 10,
                                const std::string& sOwner = "relay-a") {
        std::vector<SMessage> vecClaimed;
        std::string sErr;
        EXPECT_TRUE(
            m_pStore->ClaimDue(llNowMs, 30000, kAllChannels, dwMax, sOwner, vecClaimed, sErr))
            << sErr;
        return vecClaimed;
    }

    void Attempt(int64_t llId, OUTCOME eOutcome, STATUS eStatus, int64_t llNextMs,
                 const std::string& sDetail) {
        SDelivery oAttempt;
        oAttempt.m_llAtMs = kNow;
        oAttempt.m_eOutcome = eOutcome;
        oAttempt.m_sDetail = sDetail;
        std::string sErr;
        EXPECT_TRUE(test_support::RecordAttempt(*m_pStore, llId, oAttempt, eStatus, llNextMs, sErr))
            << sErr;
    }

    std::vector<int64_t> AllIds() {
        std::vector<int64_t> vecIds;
        std::string sErr;
        EXPECT_TRUE(m_pStore->ForEachMessage(
            [&](const SMessage& oMessage) {
                vecIds.push_back(oMessage.m_llId);
                return true;
            },
            sErr))
            << sErr;
        return vecIds;
    }

    std::unique_ptr<IBackend> m_pBackend;
    std::string m_sUrl;
    std::unique_ptr<IStore> m_pStore;
};

TEST_P(StoreTest, InsertBatchGivesGrowingIdsNeverReused) {
    std::vector<SMessage> vecFirst{MakeMessage(CH_MAIL, "a"), MakeMessage(CH_SMS, "b"),
                                   MakeMessage(CH_ZEPH, "c")};
    const std::vector<SInsertOutcome> vecOutcomes = Insert(vecFirst);
    ASSERT_EQ(vecOutcomes.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(vecOutcomes[i].m_bDuplicate) << i;
        EXPECT_EQ(vecOutcomes[i].m_llId, vecFirst[i].m_llId) << i;
        EXPECT_GT(vecFirst[i].m_llId, i == 0 ? 0 : vecFirst[i - 1].m_llId) << i;
    }
    CHANGE_RESULT eResult;
    std::string sErr;
    ASSERT_TRUE(m_pStore->DeleteMessage(vecFirst[2].m_llId, eResult, sErr)) << sErr;
    const int64_t llNext = InsertOne(MakeMessage(CH_LUMO, "d"));
    EXPECT_GT(llNext, vecFirst[2].m_llId);
    int64_t llMax = 0;
    ASSERT_TRUE(m_pStore->MaxMessageId(llMax, sErr)) << sErr;
    EXPECT_EQ(llMax, llNext);
}

TEST_P(StoreTest, DedupeByChannelAndHashInsideTheWindow) {
    struct SRow {
        const char* szCase;
        relay_proto::CHANNEL eFirst;
        int64_t llFirstAt;  // received_at of the stored copy
        relay_proto::CHANNEL eSecond;
        bool bSameBatch;
        bool bNoHash;
        bool bDuplicate;
    };
    const int64_t llSince = kNow - 60000;
    const SRow aRows[] = {
        {"same channel inside the window", CH_MAIL, kNow - 1000, CH_MAIL, false, false, true},
        {"stored exactly at the window's start", CH_SMS, llSince, CH_SMS, false, false, true},
        {"stored before the window", CH_MAIL, llSince - 1, CH_MAIL, false, false, false},
        {"other channel", CH_MAIL, kNow - 1000, CH_SMS, false, false, false},
        {"twice in one batch", CH_ZEPH, kNow, CH_ZEPH, true, false, true},
        {"no hash", CH_LUMO, kNow, CH_LUMO, true, true, false},
    };
    for (size_t i = 0; i < sizeof(aRows) / sizeof(aRows[0]); ++i) {
        const SRow& oRow = aRows[i];
        const std::string sSeed = "dedupe-" + std::to_string(i);
        std::vector<SMessage> vecBatch{MakeMessage(oRow.eFirst, sSeed, oRow.llFirstAt)};
        vecBatch.push_back(MakeMessage(oRow.eSecond, sSeed, kNow));
        if (oRow.bNoHash) {
            vecBatch[0].m_sPackageHash.clear();
            vecBatch[1].m_sPackageHash.clear();
        }
        std::vector<SInsertOutcome> vecOutcomes;
        if (oRow.bSameBatch) {
            vecOutcomes = Insert(vecBatch, llSince);
        } else {
            std::vector<SMessage> vecFirst{vecBatch[0]};
            std::vector<SMessage> vecSecond{vecBatch[1]};
            vecOutcomes = Insert(vecFirst, llSince);
            vecOutcomes.push_back(Insert(vecSecond, llSince).at(0));
        }
        ASSERT_EQ(vecOutcomes.size(), 2u) << "row " << i << ": " << oRow.szCase;
        EXPECT_FALSE(vecOutcomes[0].m_bDuplicate) << "row " << i << ": " << oRow.szCase;
        EXPECT_EQ(vecOutcomes[1].m_bDuplicate, oRow.bDuplicate)
            << "row " << i << ": " << oRow.szCase;
        EXPECT_EQ(vecOutcomes[1].m_llId == vecOutcomes[0].m_llId, oRow.bDuplicate)
            << "row " << i << ": " << oRow.szCase;
    }
    // A copy outside the window was stored again; the newer one is what dedupes now.
    std::vector<SMessage> vecThird{MakeMessage(CH_MAIL, "dedupe-2", kNow)};
    EXPECT_TRUE(Insert(vecThird, llSince).at(0).m_bDuplicate);
}

// A batch larger than one statement: ids in batch order, a copy of an earlier message
// in a later statement found as its duplicate, each message with its own attachment.
TEST_P(StoreTest, BigBatchKeepsOrderDuplicatesAndAttachments) {
    const size_t kCount = 100;
    const size_t kCopyOf = 3;
    const size_t kCopy = 70;
    std::vector<SMessage> vecBatch;
    for (size_t i = 0; i < kCount; ++i) {
        vecBatch.push_back(MakeMessage(CH_MAIL, "big-" + std::to_string(i == kCopy ? kCopyOf : i)));
        SAttachment oAttachment;
        oAttachment.m_sName = "a" + std::to_string(i);
        oAttachment.m_sData = oAttachment.m_sName;
        oAttachment.m_sSha256Hex = std::string(64, 'c');
        vecBatch.back().m_vecAttachments = {oAttachment};
    }
    vecBatch.back().m_sPackageHash.clear();
    const std::vector<SInsertOutcome> vecOutcomes = Insert(vecBatch);
    ASSERT_EQ(vecOutcomes.size(), kCount);
    int64_t llLast = 0;
    for (size_t i = 0; i < kCount; ++i) {
        EXPECT_EQ(vecOutcomes[i].m_bDuplicate, i == kCopy) << i;
        if (i == kCopy) {
            EXPECT_EQ(vecOutcomes[i].m_llId, vecOutcomes[kCopyOf].m_llId);
            continue;
        }
        EXPECT_GT(vecOutcomes[i].m_llId, llLast) << i;
        llLast = vecOutcomes[i].m_llId;
        const SMessage oGot = Get(vecOutcomes[i].m_llId, true);
        ASSERT_EQ(oGot.m_vecAttachments.size(), 1u) << i;
        EXPECT_EQ(oGot.m_vecAttachments[0].m_sData, "a" + std::to_string(i)) << i;
    }
}

TEST_P(StoreTest, ClaimAttemptAndStatusMoves) {
    SMessage oLater = MakeMessage(CH_SMS, "later");
    oLater.m_llNextAttemptMs = kNow + 5000;
    SMessage oCaptured = MakeMessage(CH_SMS, "captured");
    oCaptured.m_eStatus = MS_CAPTURED;
    SMessage oDue = MakeMessage(CH_LUMO, "due");
    oDue.m_sImage = std::string("\x89PNG\0\x01", 6);
    std::vector<SMessage> vecBatch{oLater, oCaptured, oDue};
    Insert(vecBatch);
    const int64_t llDue = vecBatch[2].m_llId;

    std::vector<SMessage> vecClaimed = Claim(kNow);
    ASSERT_EQ(vecClaimed.size(), 1u);
    EXPECT_EQ(vecClaimed[0].m_llId, llDue);
    EXPECT_EQ(vecClaimed[0].m_eStatus, MS_DELIVERING);
    EXPECT_EQ(vecClaimed[0].m_sImage, oDue.m_sImage);
    // The lease runs by the store's clock: the server's on PostgreSQL.
    if (GetParam() == BK_POSTGRES) {
        EXPECT_NEAR(vecClaimed[0].m_llLeaseUntilMs, WallNowMs() + 30000, 10000);
    } else {
        EXPECT_EQ(vecClaimed[0].m_llLeaseUntilMs, kNow + 30000);
    }
    EXPECT_TRUE(Claim(kNow).empty()) << "a leased message is claimed twice";

    std::vector<uint64_t> vecDepths;
    std::string sErr;
    ASSERT_TRUE(m_pStore->QueueDepths(vecDepths, sErr)) << sErr;
    EXPECT_EQ(vecDepths, (std::vector<uint64_t>{0, 0, 1, 1}));

    Attempt(llDue, OC_RETRY, MS_QUEUED, kNow + 1000, "connection refused");
    SMessage oAfter = Get(llDue);
    EXPECT_EQ(oAfter.m_eStatus, MS_QUEUED);
    EXPECT_EQ(oAfter.m_dwAttempts, 1u);
    EXPECT_EQ(oAfter.m_sLastError, "connection refused");
    EXPECT_EQ(oAfter.m_llLeaseUntilMs, 0);
    EXPECT_TRUE(Claim(kNow + 999).empty()) << "claimed before it is due";

    vecClaimed = Claim(kNow + 1000);
    ASSERT_EQ(vecClaimed.size(), 1u);
    Attempt(llDue, OC_DELIVERED, MS_DELIVERED, 0, "200 OK");
    oAfter = Get(llDue);
    EXPECT_EQ(oAfter.m_eStatus, MS_DELIVERED);
    EXPECT_EQ(oAfter.m_dwAttempts, 2u);
    EXPECT_EQ(oAfter.m_sLastError, "");
    ASSERT_EQ(oAfter.m_vecDeliveries.size(), 2u);
    EXPECT_EQ(oAfter.m_vecDeliveries[0].m_eOutcome, OC_RETRY);
    EXPECT_EQ(oAfter.m_vecDeliveries[0].m_sDetail, "connection refused");
    EXPECT_EQ(oAfter.m_vecDeliveries[1].m_eOutcome, OC_DELIVERED);
    EXPECT_EQ(oAfter.m_vecDeliveries[1].m_sDetail, "200 OK");

    // The earliest due first, at most dwMax.
    vecClaimed = Claim(kNow + 10000, 1);
    ASSERT_EQ(vecClaimed.size(), 1u);
    EXPECT_EQ(vecClaimed[0].m_llId, vecBatch[0].m_llId);
}

// Leases by the store's clock (the server's on PostgreSQL: lengths here are relative):
// one that ran out more than the margin ago is requeued, a running or renewed one is not,
// and a claim handed back is due again at once.
TEST_P(StoreTest, LeasesRunOutRenewAndHandBack) {
    const struct {
        const char* szCase;
        int64_t llLeaseMs;  // the claim's lease
        int64_t llRenewMs;  // 0: not renewed
        bool bHandBack;     // the owner gives it back
        bool bRequeued;     // by RequeueExpired with a margin of 1 s
    } aRows[] = {
        {"running", 60000, 0, false, false},
        {"ran out within the margin", -500, 0, false, false},
        {"ran out", -5000, 0, false, true},
        {"renewed", -5000, 60000, false, false},
        {"handed back", 60000, 0, true, false},
    };
    for (const auto& oRow : aRows) {
        SCOPED_TRACE(oRow.szCase);
        const int64_t llId = InsertOne(MakeMessage(CH_MAIL, oRow.szCase));
        std::vector<SMessage> vecClaimed;
        std::string sErr;
        ASSERT_TRUE(
            m_pStore->ClaimDue(kNow, oRow.llLeaseMs, {CH_MAIL}, 5, "relay-a", vecClaimed, sErr))
            << sErr;
        ASSERT_EQ(vecClaimed.size(), 1u);
        if (oRow.llRenewMs != 0) {
            ASSERT_TRUE(m_pStore->RenewLeases({llId}, kNow, oRow.llRenewMs, "relay-a", sErr))
                << sErr;
            // Another relay's renewal does not touch it.
            ASSERT_TRUE(m_pStore->RenewLeases({llId}, kNow, -5000, "relay-b", sErr)) << sErr;
        }
        if (oRow.bHandBack) {
            ASSERT_TRUE(m_pStore->ReleaseClaims({llId}, kNow, "relay-b", sErr)) << sErr;
            EXPECT_EQ(Get(llId).m_eStatus, MS_DELIVERING) << "handed back by another relay";
            ASSERT_TRUE(m_pStore->ReleaseClaims({llId}, kNow, "relay-a", sErr)) << sErr;
        }
        uint32_t dwRequeued = 99;
        ASSERT_TRUE(m_pStore->RequeueExpired(kNow, 1000, dwRequeued, sErr)) << sErr;
        EXPECT_EQ(dwRequeued, oRow.bRequeued ? 1u : 0u);
        const bool bQueued = oRow.bRequeued || oRow.bHandBack;
        EXPECT_EQ(Get(llId).m_eStatus, bQueued ? MS_QUEUED : MS_DELIVERING);
        vecClaimed = Claim(kNow, 5, "relay-b");
        EXPECT_EQ(vecClaimed.size(), bQueued ? 1u : 0u);
        // Clean up for the next row: whatever is delivering is recorded as delivered.
        Attempt(llId, OC_DELIVERED, MS_DELIVERED, 0, "");
    }
}

// A claim takes only the channels asked for; at start, a store only one relay uses takes
// every claim back, a shared one leaves them to their leases.
TEST_P(StoreTest, ClaimsPerChannelAndRequeueAtStart) {
    const int64_t llMail = InsertOne(MakeMessage(CH_MAIL, "mail"));
    const int64_t llSms = InsertOne(MakeMessage(CH_SMS, "sms"));
    std::vector<SMessage> vecClaimed;
    std::string sErr;
    ASSERT_TRUE(m_pStore->ClaimDue(kNow, 60000, {CH_SMS, CH_ZEPH}, 5, "relay-a", vecClaimed, sErr))
        << sErr;
    ASSERT_EQ(vecClaimed.size(), 1u);
    EXPECT_EQ(vecClaimed[0].m_llId, llSms);
    EXPECT_EQ(Get(llMail).m_eStatus, MS_QUEUED);
    uint32_t dwRequeued = 99;
    ASSERT_TRUE(m_pStore->RequeueAtStart(kNow, dwRequeued, sErr)) << sErr;
    const bool bOneRelay = GetParam() != BK_POSTGRES;
    EXPECT_EQ(dwRequeued, bOneRelay ? 1u : 0u);
    EXPECT_EQ(Get(llSms).m_eStatus, bOneRelay ? MS_QUEUED : MS_DELIVERING);
}

TEST_P(StoreTest, RetryOnlyFailedMessages) {
    SMessage oFailed = MakeMessage(CH_MAIL, "failed");
    oFailed.m_eStatus = MS_FAILED;
    const int64_t llFailed = InsertOne(oFailed);
    const int64_t llQueued = InsertOne(MakeMessage(CH_MAIL, "queued"));
    struct SRow {
        int64_t llId;
        CHANGE_RESULT eExpected;
    };
    const SRow aRows[] = {{llFailed, CR_DONE},
                          {llFailed, CR_CONFLICT},
                          {llQueued, CR_CONFLICT},
                          {llQueued + 100, CR_NOT_FOUND}};
    for (size_t i = 0; i < sizeof(aRows) / sizeof(aRows[0]); ++i) {
        CHANGE_RESULT eResult = CR_DONE;
        std::string sErr;
        ASSERT_TRUE(m_pStore->Retry(aRows[i].llId, kNow + 7, eResult, sErr)) << sErr;
        EXPECT_EQ(eResult, aRows[i].eExpected) << "row " << i << ": id " << aRows[i].llId;
    }
    const SMessage oRetried = Get(llFailed);
    EXPECT_EQ(oRetried.m_eStatus, MS_QUEUED);
    EXPECT_EQ(oRetried.m_llNextAttemptMs, kNow + 7);
}

TEST_P(StoreTest, ListFiltersAndPaging) {
    std::vector<SMessage> vecBatch;
    for (int i = 0; i < 6; ++i) {
        vecBatch.push_back(MakeMessage(i % 2 == 0 ? CH_MAIL : CH_SMS, "list-" + std::to_string(i)));
    }
    vecBatch[1].m_eStatus = MS_FAILED;
    vecBatch[2].m_vecReceivers = {"bob", "alice"};
    vecBatch[3].m_vecReceivers = {"carol"};
    vecBatch[3].m_vecCc = {"bob"};
    vecBatch[4].m_sTitle = "发送 中文 title";
    vecBatch[5].m_sContent = "a 100% under_score";
    Insert(vecBatch);
    std::vector<int64_t> vecIds;
    for (const SMessage& oMessage : vecBatch) {
        vecIds.push_back(oMessage.m_llId);
    }
    auto fnIds = [&](std::initializer_list<int> lstIndexes) {
        std::vector<int64_t> vecExpected;
        for (int i : lstIndexes) {
            vecExpected.push_back(vecIds[static_cast<size_t>(i)]);
        }
        return vecExpected;
    };
    struct SRow {
        const char* szCase;
        SMessageQuery oQuery;
        uint64_t ddwTotal;
        std::vector<int64_t> vecIds;  // newest first
    };
    auto fnQuery = [](std::function<void(SMessageQuery&)> fnSet) {
        SMessageQuery oQuery;
        fnSet(oQuery);
        return oQuery;
    };
    const SRow aRows[] = {
        {"everything", SMessageQuery(), 6, fnIds({5, 4, 3, 2, 1, 0})},
        {"mail", fnQuery([](SMessageQuery& o) { o.m_bAnyChannel = false, o.m_eChannel = CH_MAIL; }),
         3, fnIds({4, 2, 0})},
        {"failed",
         fnQuery([](SMessageQuery& o) { o.m_bAnyStatus = false, o.m_eStatus = MS_FAILED; }), 1,
         fnIds({1})},
        {"receiver or cc", fnQuery([](SMessageQuery& o) { o.m_sReceiver = "bob"; }), 2,
         fnIds({3, 2})},
        {"part of a name", fnQuery([](SMessageQuery& o) { o.m_sReceiver = "bo"; }), 0, {}},
        {"two names", fnQuery([](SMessageQuery& o) { o.m_sReceiver = "bob;alice"; }), 0, {}},
        {"text in the title", fnQuery([](SMessageQuery& o) { o.m_sText = "中文"; }), 1, fnIds({4})},
        {"LIKE wildcards are plain text", fnQuery([](SMessageQuery& o) { o.m_sText = "0%"; }), 1,
         fnIds({5})},
        {"underscore is plain text", fnQuery([](SMessageQuery& o) { o.m_sText = "r_s"; }), 1,
         fnIds({5})},
        {"text in the content", fnQuery([](SMessageQuery& o) { o.m_sText = "content list-3"; }), 1,
         fnIds({3})},
        {"second page", fnQuery([](SMessageQuery& o) { o.m_dwLimit = 2, o.m_dwOffset = 2; }), 6,
         fnIds({3, 2})},
        {"past the end", fnQuery([](SMessageQuery& o) { o.m_dwOffset = 6; }), 6, {}},
        {"channel and receiver", fnQuery([](SMessageQuery& o) {
             o.m_bAnyChannel = false, o.m_eChannel = CH_SMS, o.m_sReceiver = "bob";
         }),
         1, fnIds({3})},
    };
    for (size_t i = 0; i < sizeof(aRows) / sizeof(aRows[0]); ++i) {
        SMessagePage oPage;
        std::string sErr;
        ASSERT_TRUE(m_pStore->ListMessages(aRows[i].oQuery, oPage, sErr)) << sErr;
        std::vector<int64_t> vecGot;
        for (const SMessage& oMessage : oPage.m_vecMessages) {
            vecGot.push_back(oMessage.m_llId);
            EXPECT_TRUE(oMessage.m_vecDeliveries.empty());
        }
        EXPECT_EQ(oPage.m_ddwTotal, aRows[i].ddwTotal) << "row " << i << ": " << aRows[i].szCase;
        EXPECT_EQ(vecGot, aRows[i].vecIds) << "row " << i << ": " << aRows[i].szCase;
    }
}

TEST_P(StoreTest, GetReturnsDataByteForByte) {
    SMessage oMail = MakeMessage(CH_MAIL, "data");
    oMail.m_sTitle = "周报 \xF0\x9F\x93\x8E";
    oMail.m_sContent = "第一行\n第二行";
    oMail.m_vecCc = {"carol", "dave"};
    oMail.m_sKeyId = "key-1";
    SAttachment oFirst;
    oFirst.m_sName = "notes.txt";
    oFirst.m_sData = std::string("a\0b\0\xff\xfe", 6);
    oFirst.m_ddwSize = oFirst.m_sData.size();
    oFirst.m_sSha256Hex = std::string(64, 'a');
    SAttachment oSecond;
    oSecond.m_sName = "\xb1\xa8\xb8\xe6.txt";  // not UTF-8: names may be any bytes
    oSecond.m_sData = "";
    oSecond.m_sSha256Hex = std::string(64, 'b');
    oMail.m_vecAttachments = {oFirst, oSecond};
    SMessage oLumo = MakeMessage(CH_LUMO, "image");
    oLumo.m_sImage = std::string("\0\0\x89PNG\r\n\x1a\n", 10) + std::string(100000, '\0');
    std::vector<SMessage> vecBatch{oMail, oLumo};
    Insert(vecBatch);

    const SMessage oGot = Get(vecBatch[0].m_llId, true);
    EXPECT_EQ(oGot.m_eChannel, CH_MAIL);
    EXPECT_EQ(oGot.m_llReceivedAtMs, kNow);
    EXPECT_EQ(oGot.m_sPeer, oMail.m_sPeer);
    EXPECT_EQ(oGot.m_dwTimestamp, oMail.m_dwTimestamp);
    EXPECT_EQ(oGot.m_sKeyId, "key-1");
    EXPECT_EQ(oGot.m_sSender, oMail.m_sSender);
    EXPECT_EQ(oGot.m_vecReceivers, oMail.m_vecReceivers);
    EXPECT_EQ(oGot.m_vecCc, oMail.m_vecCc);
    EXPECT_EQ(oGot.m_sTitle, oMail.m_sTitle);
    EXPECT_EQ(oGot.m_sContent, oMail.m_sContent);
    EXPECT_EQ(oGot.m_sPackageHash, oMail.m_sPackageHash);
    ASSERT_EQ(oGot.m_vecAttachments.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const SAttachment& oWant = oMail.m_vecAttachments[i];
        EXPECT_EQ(oGot.m_vecAttachments[i].m_dwIndex, i);
        EXPECT_EQ(oGot.m_vecAttachments[i].m_sName, oWant.m_sName) << i;
        EXPECT_EQ(oGot.m_vecAttachments[i].m_sData, oWant.m_sData) << i;
        EXPECT_EQ(oGot.m_vecAttachments[i].m_ddwSize, oWant.m_sData.size()) << i;
        EXPECT_EQ(oGot.m_vecAttachments[i].m_sSha256Hex, oWant.m_sSha256Hex) << i;
    }
    const SMessage oListing = Get(vecBatch[0].m_llId, false);
    ASSERT_EQ(oListing.m_vecAttachments.size(), 2u);
    EXPECT_EQ(oListing.m_vecAttachments[0].m_sData, "");
    EXPECT_EQ(oListing.m_vecAttachments[0].m_ddwSize, 6u);

    const SMessage oImage = Get(vecBatch[1].m_llId, true);
    EXPECT_TRUE(oImage.m_sImage == oLumo.m_sImage) << "image bytes differ";
    EXPECT_EQ(oImage.m_ddwImageSize, oLumo.m_sImage.size());
    EXPECT_EQ(Get(vecBatch[1].m_llId, false).m_sImage, "");

    SMessage oNone;
    bool bFound = true;
    std::string sErr;
    ASSERT_TRUE(m_pStore->GetMessage(vecBatch[1].m_llId + 1, true, oNone, bFound, sErr)) << sErr;
    EXPECT_FALSE(bFound);
}

TEST_P(StoreTest, DeleteRemovesTheMessageAndItsParts) {
    SMessage oMail = MakeMessage(CH_MAIL, "delete");
    oMail.m_vecAttachments.resize(1);
    oMail.m_vecAttachments[0].m_sName = "a.txt";
    oMail.m_vecAttachments[0].m_sData = "bytes";
    const int64_t llId = InsertOne(oMail);
    Attempt(llId, OC_RETRY, MS_QUEUED, kNow, "busy");
    const int64_t llKept = InsertOne(MakeMessage(CH_MAIL, "kept"));
    CHANGE_RESULT eResult = CR_CONFLICT;
    std::string sErr;
    ASSERT_TRUE(m_pStore->DeleteMessage(llId, eResult, sErr)) << sErr;
    EXPECT_EQ(eResult, CR_DONE);
    ASSERT_TRUE(m_pStore->DeleteMessage(llId, eResult, sErr)) << sErr;
    EXPECT_EQ(eResult, CR_NOT_FOUND);
    EXPECT_EQ(AllIds(), std::vector<int64_t>{llKept});
    // An attempt finishing after the delete changes nothing and is no failure.
    Attempt(llId, OC_DELIVERED, MS_DELIVERED, 0, "250 Ok");
    EXPECT_EQ(AllIds(), std::vector<int64_t>{llKept});
}

TEST_P(StoreTest, KeysInsertConflictRevokeList) {
    SKey oKey;
    oKey.m_sId = "k-0123456789abcdef";
    oKey.m_vecReceivers = {"alice", "bob"};
    oKey.m_vecCc = {"carol"};
    oKey.m_sSubject = "夜间报告";
    oKey.m_vecChannels = {CH_SMS, CH_MAIL};
    oKey.m_llCreatedAtMs = kNow;
    SKey oOther;
    oOther.m_sId = "k-other";
    oOther.m_llCreatedAtMs = kNow + 1;
    CHANGE_RESULT eResult = CR_NOT_FOUND;
    std::string sErr;
    ASSERT_TRUE(m_pStore->InsertKey(oKey, eResult, sErr)) << sErr;
    EXPECT_EQ(eResult, CR_DONE);
    ASSERT_TRUE(m_pStore->InsertKey(oKey, eResult, sErr)) << sErr;
    EXPECT_EQ(eResult, CR_CONFLICT);
    ASSERT_TRUE(m_pStore->InsertKey(oOther, eResult, sErr)) << sErr;

    SKey oFound;
    bool bFound = false;
    ASSERT_TRUE(m_pStore->FindKey(oKey.m_sId, oFound, bFound, sErr)) << sErr;
    ASSERT_TRUE(bFound);
    EXPECT_EQ(oFound.m_vecReceivers, oKey.m_vecReceivers);
    EXPECT_EQ(oFound.m_vecCc, oKey.m_vecCc);
    EXPECT_EQ(oFound.m_sSubject, oKey.m_sSubject);
    EXPECT_EQ(oFound.m_vecChannels, oKey.m_vecChannels);
    EXPECT_EQ(oFound.m_llCreatedAtMs, kNow);
    EXPECT_FALSE(oFound.m_bRevoked);
    EXPECT_EQ(oFound.m_eSource, KS_API);

    ASSERT_TRUE(m_pStore->RevokeKey(oKey.m_sId, eResult, sErr)) << sErr;
    EXPECT_EQ(eResult, CR_DONE);
    ASSERT_TRUE(m_pStore->RevokeKey("k-missing", eResult, sErr)) << sErr;
    EXPECT_EQ(eResult, CR_NOT_FOUND);
    ASSERT_TRUE(m_pStore->FindKey("k-missing", oFound, bFound, sErr)) << sErr;
    EXPECT_FALSE(bFound);

    std::vector<SKey> vecKeys;
    ASSERT_TRUE(m_pStore->ListKeys(vecKeys, sErr)) << sErr;
    ASSERT_EQ(vecKeys.size(), 2u);
    EXPECT_EQ(vecKeys[0].m_sId, oKey.m_sId);
    EXPECT_TRUE(vecKeys[0].m_bRevoked);
    EXPECT_EQ(vecKeys[1].m_sId, oOther.m_sId);
    EXPECT_TRUE(vecKeys[1].m_vecChannels.empty());
}

TEST_P(StoreTest, ForEachGoesOldestFirstAcrossPagesAndStops) {
    std::vector<SMessage> vecBatch;
    for (int i = 0; i < 600; ++i) {
        vecBatch.push_back(MakeMessage(CH_SMS, "each-" + std::to_string(i)));
    }
    Insert(vecBatch);
    const std::vector<int64_t> vecIds = AllIds();
    ASSERT_EQ(vecIds.size(), 600u);
    EXPECT_TRUE(std::is_sorted(vecIds.begin(), vecIds.end()));
    EXPECT_EQ(std::set<int64_t>(vecIds.begin(), vecIds.end()).size(), 600u);
    int nSeen = 0;
    std::string sErr;
    ASSERT_TRUE(m_pStore->ForEachMessage([&](const SMessage&) { return ++nSeen < 300; }, sErr));
    EXPECT_EQ(nSeen, 300);
}

TEST_P(StoreTest, ReopenKeepsEverything) {
    SMessage oMail = MakeMessage(CH_MAIL, "reopen");
    oMail.m_vecAttachments.resize(1);
    oMail.m_vecAttachments[0].m_sName = "r.bin";
    oMail.m_vecAttachments[0].m_sData = std::string("\0r", 2);
    const int64_t llId = InsertOne(oMail);
    Attempt(llId, OC_FAILED, MS_FAILED, 0, "550 no such user");
    SKey oKey;
    oKey.m_sId = "k-reopen";
    CHANGE_RESULT eResult;
    std::string sErr;
    ASSERT_TRUE(m_pStore->InsertKey(oKey, eResult, sErr)) << sErr;
    m_pStore.reset();

    m_pStore = Open();
    ASSERT_TRUE(m_pStore != nullptr);
    const SMessage oGot = Get(llId, true);
    EXPECT_EQ(oGot.m_eStatus, MS_FAILED);
    ASSERT_EQ(oGot.m_vecAttachments.size(), 1u);
    EXPECT_EQ(oGot.m_vecAttachments[0].m_sData, std::string("\0r", 2));
    ASSERT_EQ(oGot.m_vecDeliveries.size(), 1u);
    EXPECT_EQ(oGot.m_vecDeliveries[0].m_sDetail, "550 no such user");
    SKey oFound;
    bool bFound = false;
    ASSERT_TRUE(m_pStore->FindKey("k-reopen", oFound, bFound, sErr)) << sErr;
    EXPECT_TRUE(bFound);
    std::vector<SMessage> vecAgain{MakeMessage(CH_MAIL, "reopen")};
    EXPECT_TRUE(Insert(vecAgain).at(0).m_bDuplicate) << "dedupe forgot across a reopen";
}

TEST_P(StoreTest, OlderSchemaIsMigratedKeepingItsMessages) {
    const int64_t llId = InsertOne(MakeMessage(CH_MAIL, "migrate"));
    m_pStore.reset();
    // Back to version 1 as it was stored.
    m_pBackend->Exec(m_sUrl,
                     "DELETE FROM schema_migrations WHERE version >= 2; DROP TABLE store_probe; "
                     "DROP INDEX messages_status; "
                     "DROP INDEX messages_due; CREATE INDEX messages_due ON messages (status, "
                     "next_attempt_at);");
    m_pStore = Open();
    ASSERT_TRUE(m_pStore != nullptr);
    EXPECT_EQ(Get(llId).m_sTitle, "title migrate");
}

TEST_P(StoreTest, SchemaNewerThanKnownIsRefused) {
    m_pStore.reset();
    m_pBackend->Exec(m_sUrl, "INSERT INTO schema_migrations (version, applied_at) VALUES (999, 0)");
    std::string sErr;
    EXPECT_TRUE(OpenStore(m_sUrl, sErr) == nullptr);
    EXPECT_NE(sErr.find("schema version 999 is newer than this program knows"), std::string::npos)
        << sErr;
}

TEST_P(StoreTest, TwoStoresClaimingAtOnceNeverShareAMessage) {
    const int kMessages = 200;
    std::vector<SMessage> vecBatch;
    for (int i = 0; i < kMessages; ++i) {
        vecBatch.push_back(MakeMessage(CH_SMS, "claim-" + std::to_string(i)));
    }
    Insert(vecBatch);
    std::unique_ptr<IStore> pOther = Open();
    ASSERT_TRUE(pOther != nullptr);
    std::vector<int64_t> aClaimed[2];
    std::atomic<int> nFailures{0};
    auto fnClaimAll = [&](IStore* pStore, std::vector<int64_t>* pvecIds, const char* szOwner) {
        for (;;) {
            std::vector<SMessage> vecClaimed;
            std::string sErr;
            if (!pStore->ClaimDue(kNow, 30000, kAllChannels, 3, szOwner, vecClaimed, sErr)) {
                ++nFailures;
                return;
            }
            if (vecClaimed.empty()) {
                return;
            }
            for (const SMessage& oMessage : vecClaimed) {
                pvecIds->push_back(oMessage.m_llId);
            }
        }
    };
    std::thread oFirst(fnClaimAll, m_pStore.get(), &aClaimed[0], "relay-a");
    std::thread oSecond(fnClaimAll, pOther.get(), &aClaimed[1], "relay-b");
    oFirst.join();
    oSecond.join();
    EXPECT_EQ(nFailures.load(), 0);
    std::set<int64_t> setAll(aClaimed[0].begin(), aClaimed[0].end());
    for (int64_t llId : aClaimed[1]) {
        EXPECT_TRUE(setAll.insert(llId).second) << "id " << llId << " claimed by both";
    }
    EXPECT_EQ(setAll.size(), static_cast<size_t>(kMessages));
}

TEST_P(StoreTest, TwoStoresStoringTheSameRequestsKeepOneCopy) {
    const int kMessages = 60;
    std::unique_ptr<IStore> pOther = Open();
    ASSERT_TRUE(pOther != nullptr);
    std::vector<SMessage> vecForward;
    for (int i = 0; i < kMessages; ++i) {
        vecForward.push_back(MakeMessage(CH_SMS, "both-" + std::to_string(i)));
    }
    // Opposite orders, in small batches: the two transactions meet on the same keys.
    std::vector<SMessage> vecBackward(vecForward.rbegin(), vecForward.rend());
    std::vector<SInsertOutcome> aOutcomes[2];
    std::string aErrors[2];
    auto fnStore = [&](IStore* pStore, std::vector<SMessage> vecMessages, int iSide) {
        for (size_t nAt = 0; nAt < vecMessages.size(); nAt += 4) {
            std::vector<SMessage> vecBatch(
                vecMessages.begin() + nAt,
                vecMessages.begin() + std::min(nAt + 4, vecMessages.size()));
            std::vector<SInsertOutcome> vecOutcomes;
            if (!pStore->InsertBatch(vecBatch, kNow - 1000, vecOutcomes, aErrors[iSide])) {
                return;
            }
            aOutcomes[iSide].insert(aOutcomes[iSide].end(), vecOutcomes.begin(), vecOutcomes.end());
        }
    };
    std::thread oFirst(fnStore, m_pStore.get(), vecForward, 0);
    std::thread oSecond(fnStore, pOther.get(), vecBackward, 1);
    oFirst.join();
    oSecond.join();
    ASSERT_EQ(aOutcomes[0].size(), static_cast<size_t>(kMessages)) << aErrors[0];
    ASSERT_EQ(aOutcomes[1].size(), static_cast<size_t>(kMessages)) << aErrors[1];
    for (int i = 0; i < kMessages; ++i) {
        const SInsertOutcome& oFirstSide = aOutcomes[0][static_cast<size_t>(i)];
        const SInsertOutcome& oSecondSide = aOutcomes[1][static_cast<size_t>(kMessages - 1 - i)];
        EXPECT_NE(oFirstSide.m_bDuplicate, oSecondSide.m_bDuplicate) << "message " << i;
        EXPECT_EQ(oFirstSide.m_llId, oSecondSide.m_llId) << "message " << i;
    }
    EXPECT_EQ(AllIds().size(), static_cast<size_t>(kMessages));
}

TEST_P(StoreTest, TwoStoresOpeningANewStoreTogetherBothMigrate) {
    const std::string sFresh = m_pBackend->NewStoreUrl();
    std::unique_ptr<IStore> apStores[2];
    std::string aErrors[2];
    std::thread oFirst([&] { apStores[0] = OpenStore(sFresh, aErrors[0]); });
    std::thread oSecond([&] { apStores[1] = OpenStore(sFresh, aErrors[1]); });
    oFirst.join();
    oSecond.join();
    EXPECT_TRUE(apStores[0] != nullptr) << aErrors[0];
    EXPECT_TRUE(apStores[1] != nullptr) << aErrors[1];
}

// A server that stops answering costs a call about a second, never the client's whole time
// limit; once it answers again, the store connects anew by itself.
TEST_P(StoreTest, StalledServerFailsFastThenReconnects) {
    if (GetParam() != BK_POSTGRES) {
        GTEST_SKIP() << "PostgreSQL only";
    }
    std::string sErr;
    ASSERT_TRUE(m_pStore->Ping(sErr)) << sErr;
    const std::vector<int> vecPids = PgRelayBackendPids(m_sUrl);
    ASSERT_FALSE(vecPids.empty());
    for (int iPid : vecPids) {
        if (kill(iPid, SIGSTOP) != 0) {
            GTEST_SKIP() << "cannot stop the server process: " << strerror(errno);
        }
    }
    std::vector<SMessage> vecBatch{MakeMessage(CH_SMS, "stalled")};
    std::vector<SInsertOutcome> vecOutcomes;
    const auto tStart = std::chrono::steady_clock::now();
    const bool bStored = m_pStore->InsertBatch(vecBatch, 0, vecOutcomes, sErr);
    const auto llTookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - tStart)
                              .count();
    for (int iPid : vecPids) {
        kill(iPid, SIGCONT);
    }
    EXPECT_FALSE(bStored);
    EXPECT_NE(sErr.find("did not answer"), std::string::npos) << sErr;
    EXPECT_LT(llTookMs, 5000) << "a stalled server held the call";
    EXPECT_EQ(InsertOne(MakeMessage(CH_SMS, "after")) > 0, true) << "no new connection";
}

// Retention deletes final messages whose last change (arrival or last attempt) is older
// than the cut, with their attachments and history, and nothing else.
TEST_P(StoreTest, DeleteExpiredTakesOnlyFinalMessagesOlderThanTheCut) {
    const int64_t kDay = 24LL * 3600 * 1000;
    const int64_t kCut = kNow - kDay;
    const struct {
        const char* szSeed;
        STATUS eStatus;
        int64_t llReceivedAtMs;
        int64_t llLastAttemptMs;  // 0: no attempt
        bool bDeleted;
    } aRows[] = {
        {"captured old", MS_CAPTURED, kCut - 1, 0, true},
        {"captured at the cut", MS_CAPTURED, kCut, 0, false},
        {"delivered old", MS_DELIVERED, kCut - 5 * kDay, kCut - 1, true},
        {"delivered lately", MS_DELIVERED, kCut - 5 * kDay, kCut + 1, false},
        {"failed old", MS_FAILED, kCut - 5 * kDay, kCut - kDay, true},
        {"queued old", MS_QUEUED, kCut - 5 * kDay, kCut - kDay, false},
        {"delivering old", MS_DELIVERING, kCut - 5 * kDay, 0, false},
    };
    std::vector<int64_t> vecIds;
    for (const auto& oRow : aRows) {
        SMessage oMessage = MakeMessage(CH_MAIL, oRow.szSeed, oRow.llReceivedAtMs);
        oMessage.m_eStatus = oRow.eStatus;
        SAttachment oAttachment;
        oAttachment.m_sName = "a.txt";
        oAttachment.m_sData = std::string(1000, 'a');
        oAttachment.m_ddwSize = oAttachment.m_sData.size();
        oMessage.m_vecAttachments.push_back(oAttachment);
        vecIds.push_back(InsertOne(oMessage));
        if (oRow.llLastAttemptMs != 0) {
            std::string sErr;
            ASSERT_TRUE(test_support::RecordAttempt(*m_pStore, vecIds.back(),
                                                    {oRow.llLastAttemptMs, OC_DELIVERED, "250 ok"},
                                                    oRow.eStatus, 0, sErr))
                << sErr;
        }
    }
    std::string sErr;
    uint32_t dwDeleted = 0;
    ASSERT_TRUE(m_pStore->DeleteExpired(kCut, 2, dwDeleted, sErr)) << sErr;
    EXPECT_EQ(dwDeleted, 2u) << "a batch is at most what was asked";
    ASSERT_TRUE(m_pStore->DeleteExpired(kCut, 100, dwDeleted, sErr)) << sErr;
    EXPECT_EQ(dwDeleted, 1u);
    ASSERT_TRUE(m_pStore->Reclaim(sErr)) << sErr;
    for (size_t i = 0; i < sizeof(aRows) / sizeof(aRows[0]); ++i) {
        SMessage oMessage;
        bool bFound = false;
        ASSERT_TRUE(m_pStore->GetMessage(vecIds[i], true, oMessage, bFound, sErr)) << sErr;
        EXPECT_EQ(bFound, !aRows[i].bDeleted) << aRows[i].szSeed;
    }
    std::vector<uint64_t> vecCounts;
    ASSERT_TRUE(m_pStore->CountByStatus(vecCounts, sErr)) << sErr;
    EXPECT_EQ(vecCounts, (std::vector<uint64_t>{1, 1, 1, 1, 0}));
}

// The space of deleted messages goes back to the file system.
TEST(SqliteStoreTest, ReclaimGivesTheSpaceBack) {
    test_support::CTempDir oDir;
    const std::string sPath = oDir.Path() + "/big.db";
    std::string sErr;
    std::unique_ptr<IStore> pStore = OpenStore(sPath, sErr);
    ASSERT_TRUE(pStore != nullptr) << sErr;
    auto fnBytes = [&sPath]() {
        struct stat oDb = {};
        struct stat oWal = {};
        stat(sPath.c_str(), &oDb);
        stat((sPath + "-wal").c_str(), &oWal);
        return oDb.st_size + oWal.st_size;
    };
    for (int i = 0; i < 40; ++i) {
        SMessage oMessage = MakeMessage(CH_LUMO, "big " + std::to_string(i), kNow - 1000);
        oMessage.m_eStatus = MS_CAPTURED;
        oMessage.m_sImage = std::string(100000, static_cast<char>('a' + i % 26));
        oMessage.m_ddwImageSize = oMessage.m_sImage.size();
        std::vector<SMessage> vecBatch{oMessage};
        std::vector<SInsertOutcome> vecOutcomes;
        ASSERT_TRUE(pStore->InsertBatch(vecBatch, 0, vecOutcomes, sErr)) << sErr;
    }
    ASSERT_TRUE(pStore->Reclaim(sErr)) << sErr;
    const auto llFull = fnBytes();
    uint32_t dwDeleted = 0;
    ASSERT_TRUE(pStore->DeleteExpired(kNow, 100, dwDeleted, sErr)) << sErr;
    EXPECT_EQ(dwDeleted, 40u);
    ASSERT_TRUE(pStore->Reclaim(sErr)) << sErr;
    EXPECT_LT(fnBytes(), llFull / 4) << "full " << llFull;
}

TEST(SqliteStoreTest, StoresThatCannotBeMadeDurableAreRefused) {
    test_support::CTempDir oDir;
    struct SRow {
        std::string sPath;
        const char* szReason;
    };
    const SRow aRows[] = {
        {":memory:", "cannot set journal_mode to WAL (it stays memory)"},
        {oDir.Path() + "/missing/store.db", "cannot open"},
        {oDir.Path(), "cannot open"},
    };
    for (size_t i = 0; i < sizeof(aRows) / sizeof(aRows[0]); ++i) {
        std::string sErr;
        EXPECT_TRUE(OpenStore(aRows[i].sPath, sErr) == nullptr) << "row " << i;
        EXPECT_EQ(sErr.find("store " + aRows[i].sPath + ": "), 0u) << "row " << i << ": " << sErr;
        EXPECT_NE(sErr.find(aRows[i].szReason), std::string::npos) << "row " << i << ": " << sErr;
    }
}

// A store whose file is deleted or replaced under it: the write that notices fails (what
// it committed went to a file that is gone at the next start), every later write and the
// readiness check fail too, and the error names the store.
TEST(SqliteStoreTest, FileDeletedOrReplacedTakesNoMoreWrites) {
    struct SRow {
        const char* szName;
        void (*fnChange)(const std::string& sPath);
        const char* szReason;
    };
    const SRow aRows[] = {
        {"deleted",
         [](const std::string& sPath) {
             for (const char* szSuffix : {"", "-wal", "-shm"}) {
                 unlink((sPath + szSuffix).c_str());
             }
         },
         "the file is gone"},
        {"replaced",
         [](const std::string& sPath) {
             std::ofstream(sPath + ".new") << "not this store";
             rename((sPath + ".new").c_str(), sPath.c_str());
         },
         "the file was replaced"},
    };
    for (const SRow& oRow : aRows) {
        test_support::CTempDir oDir;
        const std::string sPath = oDir.Path() + "/lost.db";
        std::string sErr;
        std::unique_ptr<IStore> pStore = OpenStore(sPath, sErr);
        ASSERT_TRUE(pStore != nullptr) << sErr;
        std::vector<SMessage> vecBatch{MakeMessage(CH_SMS, "before")};
        std::vector<SInsertOutcome> vecOutcomes;
        ASSERT_TRUE(pStore->InsertBatch(vecBatch, 0, vecOutcomes, sErr)) << sErr;
        oRow.fnChange(sPath);
        for (const char* szSeed : {"after", "later"}) {
            vecBatch = {MakeMessage(CH_SMS, szSeed)};
            EXPECT_FALSE(pStore->InsertBatch(vecBatch, 0, vecOutcomes, sErr)) << oRow.szName;
            EXPECT_EQ(sErr.find("store " + sPath + ": storing messages: "), 0u)
                << oRow.szName << ": " << sErr;
            EXPECT_NE(sErr.find(oRow.szReason), std::string::npos) << oRow.szName << ": " << sErr;
        }
        EXPECT_FALSE(pStore->Ping(sErr)) << oRow.szName;
    }
}

// The messages are nobody else's business: the store and its -wal and -shm files are
// created readable by their owner only, whatever the umask allows.
TEST(SqliteStoreTest, FilesAreCreatedForTheOwnerOnly) {
    test_support::CTempDir oDir;
    const std::string sPath = oDir.Path() + "/private.db";
    const mode_t oOldMask = umask(022);
    std::string sErr;
    std::unique_ptr<IStore> pStore = OpenStore(sPath, sErr);
    umask(oOldMask);
    ASSERT_TRUE(pStore != nullptr) << sErr;
    std::vector<SMessage> vecBatch{MakeMessage(CH_SMS, "private")};
    std::vector<SInsertOutcome> vecOutcomes;
    ASSERT_TRUE(pStore->InsertBatch(vecBatch, 0, vecOutcomes, sErr)) << sErr;
    for (const char* szSuffix : {"", "-wal", "-shm"}) {
        struct stat oStat;
        ASSERT_EQ(stat((sPath + szSuffix).c_str(), &oStat), 0) << szSuffix;
        EXPECT_EQ(oStat.st_mode & 0777, 0600u) << szSuffix;
    }
}

// Opening to read (--dump) creates nothing and refuses what is not a store.
TEST(SqliteStoreTest, ReadOnlyOpenNeverCreates) {
    test_support::CTempDir oDir;
    std::ofstream(oDir.Path() + "/empty.db").flush();
    const struct {
        std::string sPath;
        const char* szReason;
    } aRows[] = {
        {oDir.Path() + "/missing.db", "no such store"},
        {oDir.Path() + "/empty.db", "is not a relay store"},
    };
    for (const auto& oRow : aRows) {
        std::string sErr;
        EXPECT_TRUE(OpenStoreReadOnly(oRow.sPath, sErr) == nullptr) << oRow.sPath;
        EXPECT_EQ(sErr.find("store " + oRow.sPath + ": "), 0u) << sErr;
        EXPECT_NE(sErr.find(oRow.szReason), std::string::npos) << sErr;
    }
    struct stat oStat;
    EXPECT_NE(stat((oDir.Path() + "/missing.db").c_str(), &oStat), 0) << "a store was created";
}

// A dump opens the store while a server holds the write lock: opening an up-to-date store
// and reading it must not wait for that lock.
TEST(SqliteStoreTest, OpensAndReadsWhileAnotherProcessWrites) {
    test_support::CTempDir oDir;
    const std::string sPath = oDir.Path() + "/busy.db";
    std::string sErr;
    std::unique_ptr<IStore> pServer = OpenStore(sPath, sErr);
    ASSERT_TRUE(pServer != nullptr) << sErr;
    std::vector<SMessage> vecBatch{MakeMessage(CH_MAIL, "busy")};
    std::vector<SInsertOutcome> vecOutcomes;
    ASSERT_TRUE(pServer->InsertBatch(vecBatch, 0, vecOutcomes, sErr)) << sErr;
    std::unique_ptr<CSqliteConn> pWriter =
        CSqliteConn::Open(sPath, CSqliteConn::OM_EXISTING, 1000, sErr);
    ASSERT_TRUE(pWriter != nullptr) << sErr;
    ASSERT_TRUE(pWriter->ExecScript("BEGIN IMMEDIATE; DELETE FROM messages;", sErr)) << sErr;

    std::unique_ptr<IStore> pDump = OpenStoreReadOnly(sPath, sErr);
    ASSERT_TRUE(pDump != nullptr) << sErr;
    int nSeen = 0;
    EXPECT_TRUE(pDump->ForEachMessage([&](const SMessage&) { return ++nSeen > 0; }, sErr)) << sErr;
    EXPECT_EQ(nSeen, 1);
    ASSERT_TRUE(pWriter->ExecScript("ROLLBACK", sErr)) << sErr;
}

TEST(PgStoreTest, UnreachableServerIsRefusedWithinSeconds) {
    // A port nobody listens on, and one that accepts connections but never answers.
    const int iSilent = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in oAddr = {};
    oAddr.sin_family = AF_INET;
    oAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(iSilent, reinterpret_cast<sockaddr*>(&oAddr), sizeof(oAddr)), 0);
    ASSERT_EQ(listen(iSilent, 8), 0);
    socklen_t nLen = sizeof(oAddr);
    getsockname(iSilent, reinterpret_cast<sockaddr*>(&oAddr), &nLen);
    const int iClosed = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in oClosed = oAddr;
    oClosed.sin_port = 0;
    ASSERT_EQ(bind(iClosed, reinterpret_cast<sockaddr*>(&oClosed), sizeof(oClosed)), 0);
    nLen = sizeof(oClosed);
    getsockname(iClosed, reinterpret_cast<sockaddr*>(&oClosed), &nLen);
    struct SRow {
        int iPort;
        const char* szReason;
    };
    const SRow aRows[] = {{ntohs(oClosed.sin_port), "cannot connect to PostgreSQL"},
                          {ntohs(oAddr.sin_port), "no answer within"}};
    for (size_t i = 0; i < sizeof(aRows) / sizeof(aRows[0]); ++i) {
        const std::string sUrl =
            "postgresql://relay:secret@127.0.0.1:" + std::to_string(aRows[i].iPort) + "/relay";
        std::string sErr;
        const auto tStart = std::chrono::steady_clock::now();
        EXPECT_TRUE(OpenStore(sUrl, sErr) == nullptr) << "row " << i;
        EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(5))
            << "row " << i;
        EXPECT_NE(sErr.find(aRows[i].szReason), std::string::npos) << "row " << i << ": " << sErr;
        EXPECT_EQ(sErr.find("secret"), std::string::npos) << "row " << i << ": " << sErr;
        EXPECT_EQ(sErr.find('\n'), std::string::npos) << "row " << i << ": " << sErr;
    }
    close(iClosed);
    close(iSilent);
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::ValuesIn(AllBackends()),
                         [](const ::testing::TestParamInfo<BACKEND>& oInfo) {
                             return BackendName(oInfo.param);
                         });

}  // namespace
