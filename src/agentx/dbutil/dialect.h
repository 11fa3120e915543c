// SQL text adapted to the customer's database type.
//
// Statements are written once with "?" placeholders; a SQLDialect numbers the
// placeholders, adds a bound row limit and names the current-time expression
// for its database type. A dialect is immutable and may be shared by any
// number of threads.
#pragma once

#include <string>
#include <string_view>

namespace agentx::dbutil {

class SQLDialect {
 public:
  // `db_type` is trimmed and lower-cased; an unknown type behaves like MySQL
  // except that its placeholders stay "?" (and Rebind still walks them).
  explicit SQLDialect(std::string_view db_type);

  // The normalised database type.
  const std::string& DBType() const { return db_type_; }

  // Placeholder of the n-th bind argument, counting from 1: "?", "$n",
  // "@pn" or ":n".
  std::string Placeholder(int n) const;

  // Numbers every "?" of `statement` for the type, literals and comments
  // included (the agent's statements never hold a "?" of their own).
  std::string Rebind(std::string_view statement) const;

  // The database's current-time expression.
  std::string NowExpr() const;

  // Limits an already rebound SELECT to as many rows as the n-th bind
  // argument says; the caller appends that argument.
  std::string BuildSelectWithLimit(std::string_view statement, int n) const;

 private:
  std::string db_type_;
};

SQLDialect NewDialect(std::string_view db_type);

}  // namespace agentx::dbutil
