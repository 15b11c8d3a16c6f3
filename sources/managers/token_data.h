#pragma once
// The records of the token list: TokenData, one token as the "TokensCache"
// vector and a token's description file hold it, and TokenDataShort, the
// description carried in the meta text of the transaction that creates a
// token.
//
// TokenData's JSON keys and database columns, in this order: token_id,
// owner_id, count, name, ticker, color, smart, section_id, tx_hash (ids as
// their 40 characters, count as the BigNumberFloat text, section_id as the
// BigNumber hex text; absent optional members left out). TokenDataShort:
// name, ticker, color and, when present, smart. Both as compact JSON.

#include <optional>
#include <string>

#include <boost/describe/class.hpp>

#include "chain/actor_id.h"
#include "utils/bignumber.h"
#include "utils/bignumber_float.h"

struct TokenData {
    ActorId token_id;  // the zero id for the native coin
    ActorId owner_id;
    std::string name;
    std::string ticker;
    BigNumberFloat count{0};  // units issued
    std::string color;        // display colour text
    std::string smart;        // further text kept with the token; empty when none
    std::optional<BigNumber> section_id;   // section of the creating transaction
    std::optional<std::string> tx_hash;    // hash of the creating transaction
};
BOOST_DESCRIBE_STRUCT(TokenData, (), (token_id, owner_id, count, name, ticker, color, smart, section_id, tx_hash))

struct TokenDataShort {
    std::string name;
    std::string ticker;
    std::string color;
    std::optional<std::string> smart;
};
BOOST_DESCRIBE_STRUCT(TokenDataShort, (), (name, ticker, color, smart))
