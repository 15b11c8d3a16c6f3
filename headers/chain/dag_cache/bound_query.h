#pragma once
// BoundQuery: runs one statement of the ledger's own SQL on an open
// connector with its values bound to the anonymous "?" placeholders in
// order, each as text or as a 64-bit integer. It serves the statements the
// connector's name-keyed binding cannot (joins over two tables, many values
// of one column), under the process-wide database lock like the connector.
//
// select gives every result row (NULL columns left out), or nothing when the
// statement fails to prepare, bind or run, so that a failed read is never
// taken for an empty result. Failures leave one Warning line.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "utils/db_connector.h"
#include "utils/db_row.h"

namespace BoundQuery {

using Value = std::variant<std::string, int64_t>;

std::optional<std::vector<DbRow>> select(DbConnector& db, const std::string& text,
                                         const std::vector<Value>& values);

// A trace of every statement run here (its text and number of values), for
// diagnostics; an empty function turns it off. Called on the running thread.
void set_trace(std::function<void(const std::string& text, size_t values)> trace);

}  // namespace BoundQuery
