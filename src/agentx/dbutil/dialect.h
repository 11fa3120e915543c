// SQLDialect: what differs in SQL text between the customer databases we
// serve. Our statements use "?" everywhere; the dialect turns that into the
// server's placeholder form, knows how to cap a SELECT's row count with a
// bound value, and names the server's "now". Immutable, so one instance can
// serve every thread.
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

  // The placeholder for argument n (1-based): "?", "$n", "@pn" or ":n".
  std::string Placeholder(int n) const;

  // Numbers every "?" of `statement` for the type, literals and comments
  // included (the agent's statements never hold a "?" of their own).
  std::string Rebind(std::string_view statement) const;

  // The database's current-time expression.
  std::string NowExpr() const;

  // Caps a rebound SELECT at the row count passed as argument n, which the
  // caller adds to its argument list.
  std::string BuildSelectWithLimit(std::string_view statement, int n) const;

 private:
  std::string db_type_;
};

SQLDialect NewDialect(std::string_view db_type);

}  // namespace agentx::dbutil
