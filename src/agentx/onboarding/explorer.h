// Schema discovery over a live customer database. Finds the tables, reads
// their catalog columns, pulls a handful of distinct code values from the
// columns that look like status and type, scores everything and orders the
// results; a preview shows a few rows of the table an operator picked.
//
// Only reads: each statement is checked by the SELECT-only guard first, no
// transaction is opened, and names that come from outside travel as bind
// values or as identifiers quoted per dialect. The explorer keeps no state
// between calls and is used by one thread at a time; `DB` is owned by the
// caller and must outlive every call. No time limit of its own: the caller's
// Context bounds each call.
#pragma once

#include <string_view>
#include <vector>

#include "agentx/config/config.h"
#include "agentx/db/write_tracking.h"
#include "agentx/onboarding/records.h"
#include "base/context.h"
#include "base/error.h"

namespace agentx::onboarding {

// What the describe step reports when the catalog has no row for a table
// (before it is reworded for the operator).
const base::Error& ErrNoColumns();

struct Explorer {
  config::SourceConfig source;       // only db_type is read
  db::SourceDBClient* db = nullptr;  // a SourceDB; only its queries are used

  // Every base table, analysed and ranked (score, then coverage, highest
  // first, then full name). A table that cannot be inspected is left out;
  // only a failed listing is an error.
  base::Result<std::vector<TableSuggestion>> Discover(const base::Context& ctx) const;
  // One table named by the operator: "table" or "schema.table", each part
  // possibly quoted.
  base::Result<TableSuggestion> InspectTable(const base::Context& ctx, std::string_view table) const;
  // At most `limit` rows (below 1: 3) of the suggestion's mapped columns,
  // pending rows only when the pending value is known, in sequence order.
  base::Result<std::vector<StringMap>> PreviewRows(const base::Context& ctx, const TableSuggestion& s, int limit) const;

 private:
  base::Result<TableSuggestion> InspectTableRef(const base::Context& ctx, const TableRef& ref) const;
  base::Result<std::vector<TableRef>> ListTables(const base::Context& ctx) const;
  base::Result<std::vector<ColumnInfo>> DescribeTable(const base::Context& ctx, const TableRef& ref) const;
  base::Result<std::vector<std::string>> SampleDistinctValues(const base::Context& ctx, const TableRef& ref,
                                                              std::string_view column, int limit) const;
  base::Result<sqldb::Rows> QueryReadOnly(const base::Context& ctx, std::string_view sql,
                                          const std::vector<sqldb::Value>& args) const;
};

}  // namespace agentx::onboarding
