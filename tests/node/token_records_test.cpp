// The records of the token list and of a subscription: their JSON texts and
// database rows, key for key.
#include <string>

#include <gtest/gtest.h>

#include "managers/subscription_row.h"
#include "managers/token_data.h"
#include "utils/db_row_convert.h"
#include "utils/json_convert.h"

namespace {

// Each id is one letter repeated 40 times. The two differ, so a swap of token and owner shows in
// the expected texts.
const ActorId kToken(std::string(40, 'a'));
const ActorId kOwner(std::string(40, 'b'));

TokenData token() {
    TokenData data;
    data.token_id = kToken;
    data.owner_id = kOwner;
    data.name = "MyToken";
    data.ticker = "MTK";
    // Parsed as decimal but written in hexadecimal: 1000 is 3 * 256 + 14 * 16 + 8, so the expected
    // texts hold "3e8.5".
    data.count = BigNumberFloat(std::string("1000.5"), NumeralBase::Dec);
    data.color = "#ff0000";
    return data;
}

}  // namespace

TEST(TokenRecords, TokenDataInItsDescribedOrder) {
    TokenData data = token();
    // smart is left unset and still gets its key with an empty text, while the unset section_id
    // and tx_hash have no key at all.
    const std::string seven = "{\"token_id\":\"" + kToken.to_string() + "\",\"owner_id\":\"" + kOwner.to_string() +
                              "\",\"count\":\"3e8.5\",\"name\":\"MyToken\",\"ticker\":\"MTK\",\"color\":\"#ff0000\","
                              "\"smart\":\"\"}";
    EXPECT_EQ(Json::serialize(data), seven);
    EXPECT_EQ(Utils::to_dbrow(data), (DbRow{{"token_id", kToken.to_string()},
                                            {"owner_id", kOwner.to_string()},
                                            {"count", "3e8.5"},
                                            {"name", "MyToken"},
                                            {"ticker", "MTK"},
                                            {"color", "#ff0000"},
                                            {"smart", ""}}));

    // 26 is 1a in hexadecimal, the form both outputs must use.
    data.section_id = BigNumber(26);
    data.tx_hash = "ab12";
    // Cutting off the closing brace and appending requires the two optional keys to come last, in
    // this order.
    EXPECT_EQ(Json::serialize(data),
              seven.substr(0, seven.size() - 1) + ",\"section_id\":\"1a\",\"tx_hash\":\"ab12\"}");
    const DbRow row = Utils::to_dbrow(data);
    EXPECT_EQ(row.size(), 9u);
    EXPECT_EQ(row.at("section_id"), "1a");
    EXPECT_EQ(row.at("tx_hash"), "ab12");
    // The way back is compared through the JSON text, which covers all nine keys at once.
    const auto back = Utils::from_dbrow<TokenData>(row);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(Json::serialize(*back), Json::serialize(data));
}

// An absent smart drops its key here, unlike in TokenData, where the empty text is written.
TEST(TokenRecords, TokenDataShortLeavesSmartOutWhenAbsent) {
    EXPECT_EQ(Json::serialize(TokenDataShort{"MyToken", "MTK", "#ff0000", std::nullopt}),
              R"({"name":"MyToken","ticker":"MTK","color":"#ff0000"})");
    EXPECT_EQ(Json::serialize(TokenDataShort{"MyToken", "MTK", "#ff0000", "x"}),
              R"({"name":"MyToken","ticker":"MTK","color":"#ff0000","smart":"x"})");
}

// owner_id and file_id are set, yet neither output may hold them. The row has only texts, so true
// becomes "1" there and 255 becomes "ff" in both.
TEST(TokenRecords, SubscriptionRowWithoutItsVector) {
    SubscriptionRow row;
    row.owner_id = kOwner;
    row.file_id = "file-1";
    row.type = -3;
    row.date_start = 1700000000123;
    row.auto_renew = true;
    row.section_id = BigNumber(255);
    row.transaction_hash = "cd";
    EXPECT_EQ(Json::serialize(row),
              R"({"type":-3,"date_start":1700000000123,"auto_renew":true,"section_id":"ff","transaction_hash":"cd"})");
    EXPECT_EQ(Utils::to_dbrow(row), (DbRow{{"type", "-3"},
                                           {"date_start", "1700000000123"},
                                           {"auto_renew", "1"},
                                           {"section_id", "ff"},
                                           {"transaction_hash", "cd"}}));
}
