#pragma once
// DbRow: one database row as column name -> text value, the unit exchanged
// with the database connector and produced by the row form of described
// records. Every value is text: booleans "1"/"0", numbers in decimal, types
// with a text form as that text, nested values as compact JSON.

#include <string>
#include <unordered_map>

using DbRow = std::unordered_map<std::string, std::string>;
