// The set-based rewrite of identical exact and transition writes: only
// statements of the plain "col = ?" form qualify ("?" placeholders, or
// PostgreSQL's "$1", "$2", ... numbered in text order), so the rewrite never
// has to understand SQL beyond that.
#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>

#include <fmt/format.h>

#include "agentx/batcher/batcher.h"
#include "base/text.h"

namespace agentx::batcher {

namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '`';
}

bool IsName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

std::vector<std::string_view> SplitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
}

// Which placeholders a statement uses, and how many it has had so far.
struct Placeholders {
  bool numbered = false;
  bool decided = false;
  int seen = 0;

  // "?" or "$<the next number>", the same kind throughout.
  bool Take(std::string_view p) {
    const bool is_numbered = p != "?";
    if (is_numbered) {
      std::string want(1, '$');
      want += std::to_string(seen + 1);
      if (p != want) return false;
    }
    if (decided && is_numbered != numbered) return false;
    decided = true;
    numbered = is_numbered;
    ++seen;
    return true;
  }
};

// "col = ?" -> col.
std::optional<std::string> ParsePlaceholderEquality(std::string_view piece, Placeholders& ph) {
  std::vector<std::string_view> parts = SplitAll(base::TrimSpace(piece), "=");
  if (parts.size() != 2) return std::nullopt;
  if (!ph.Take(base::TrimSpace(parts[1]))) return std::nullopt;
  std::string_view col = base::TrimSpace(parts[0]);
  if (!IsName(col)) return std::nullopt;
  return std::string(col);
}

// Writes the placeholders of a merged statement in text order.
struct Numbering {
  bool numbered = false;
  int next = 1;
  void Append(std::string& q) {
    if (numbered) {
      q += '$';
      q += std::to_string(next++);
    } else {
      q += '?';
    }
  }
};

// The key's type and value as one text, so that keys of different types
// never compare equal.
std::string KeyText(const sqldb::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return "null:";
        else if constexpr (std::is_same_v<T, std::string>)
          return "string:" + x;
        else if constexpr (std::is_same_v<T, int64_t>)
          return fmt::format("int64:{}", x);
        else if constexpr (std::is_same_v<T, double>)
          return "float64:" + base::FormatFloat(x);
        else if constexpr (std::is_same_v<T, bool>)
          return x ? "bool:true" : "bool:false";
        else if constexpr (std::is_same_v<T, sqldb::Bytes>)
          return "bytes:" + x.data;
        else
          return fmt::format("time:{}", x.time_since_epoch().count());
      },
      v.get());
}

// As comparing KeyText of both, without building the texts (this runs for
// every column of every merged write).
bool SameValue(const sqldb::Value& a, const sqldb::Value& b) {
  if (a.get().index() != b.get().index()) return false;
  return std::visit(
      [&b](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.get());
        if constexpr (std::is_same_v<T, std::monostate>)
          return true;
        else if constexpr (std::is_same_v<T, double>)
          return base::FormatFloat(x) == base::FormatFloat(y);
        else if constexpr (std::is_same_v<T, sqldb::Bytes>)
          return x.data == y.data;
        else
          return x == y;
      },
      a.get());
}

bool KeysUnique(std::span<const WriteRef> group, size_t key_index) {
  // Integer keys, the common case, are told apart without a text each.
  std::vector<int64_t> ints;
  ints.reserve(group.size());
  for (const WriteRef& w : group) {
    const auto* n = std::get_if<int64_t>(&w.args[key_index].get());
    if (n == nullptr) break;
    ints.push_back(*n);
  }
  if (ints.size() == group.size()) {
    std::sort(ints.begin(), ints.end());
    return std::adjacent_find(ints.begin(), ints.end()) == ints.end();
  }
  std::unordered_set<std::string> seen;
  seen.reserve(group.size());
  for (const WriteRef& w : group) {
    if (!seen.insert(KeyText(w.args[key_index])).second) return false;
  }
  return true;
}

void AppendPlaceholders(std::string& q, size_t n, Numbering& num) {
  for (size_t i = 0; i < n; ++i) {
    if (i) q += ',';
    num.Append(q);
  }
}

// Whether every write of the group sets column `c` to the same value.
bool SameAcross(std::span<const WriteRef> group, size_t c) {
  for (const WriteRef& w : group) {
    if (!SameValue(w.args[c], group.front().args[c])) return false;
  }
  return true;
}

// The writes of the group by the value they set column `c` to (in order of
// first appearance), or nullopt when there are more than one value per four
// writes: a branch per value then saves little over a branch per key.
std::optional<std::vector<std::vector<size_t>>> SharedValues(std::span<const WriteRef> group, size_t c) {
  const size_t most = group.size() / 4;
  std::vector<std::vector<size_t>> by_value;
  for (size_t i = 0; i < group.size(); ++i) {
    bool placed = false;
    for (std::vector<size_t>& members : by_value) {
      if (SameValue(group[members.front()].args[c], group[i].args[c])) {
        members.push_back(i);
        placed = true;
        break;
      }
    }
    if (placed) continue;
    if (by_value.size() == most) return std::nullopt;
    by_value.push_back({i});
  }
  return by_value;
}

// A column the whole group sets to one value is a plain assignment; only
// the others pick their value per key (a CASE costs the server a walk of
// its branches for every row).
std::optional<SetBasedWrite> BuildExact(const UpdateShape& shape, std::span<const WriteRef> group) {
  if (!shape.single_condition) return std::nullopt;
  const size_t nset = shape.set_columns.size();
  for (const WriteRef& w : group) {
    if (w.args.size() != nset + 1) return std::nullopt;
  }
  if (!KeysUnique(group, nset)) return std::nullopt;
  SetBasedWrite out;
  Numbering num{shape.numbered};
  std::string& q = out.query;
  q = "UPDATE " + shape.table + " SET ";
  for (size_t c = 0; c < nset; ++c) {
    if (c) q += ", ";
    const std::string& col = shape.set_columns[c];
    if (SameAcross(group, c)) {
      q += col + " = ";
      num.Append(q);
      out.args.push_back(group.front().args[c]);
      continue;
    }
    if (auto shared = SharedValues(group, c)) {
      // Few values among many writes (a receive time per batch of
      // reports): one branch per value naming its keys, so that the server
      // does not walk a branch per key for every row it updates.
      q += col + " = CASE";
      for (const std::vector<size_t>& members : *shared) {
        q += " WHEN " + shape.key_column + " IN (";
        AppendPlaceholders(q, members.size(), num);
        q += ") THEN ";
        num.Append(q);
        for (size_t i : members) out.args.push_back(group[i].args[nset]);
        out.args.push_back(group[members.front()].args[c]);
      }
      q += " ELSE " + col + " END";
      continue;
    }
    q += col + " = CASE " + shape.key_column;
    for (size_t i = 0; i < group.size(); ++i) {
      q += " WHEN ";
      num.Append(q);
      q += " THEN ";
      num.Append(q);
    }
    q += " ELSE " + col + " END";
    for (const WriteRef& w : group) {
      out.args.push_back(w.args[nset]);
      out.args.push_back(w.args[c]);
    }
  }
  q += " WHERE " + shape.key_column + " IN (";
  AppendPlaceholders(q, group.size(), num);
  q += ")";
  for (const WriteRef& w : group) out.args.push_back(w.args[nset]);
  return out;
}

}  // namespace

size_t PaddedKeyCount(size_t n) {
  if (n <= 2) return n;
  size_t size = 2;
  while (size < n) {
    if (size + size / 2 >= n) return size + size / 2;
    size *= 2;
  }
  return size;
}

namespace {

std::optional<SetBasedWrite> BuildTransition(const UpdateShape& shape, std::span<const WriteRef> group) {
  if (shape.single_condition || shape.set_columns.size() != 1) return std::nullopt;
  for (const WriteRef& w : group) {
    if (w.args.size() != 3) return std::nullopt;
  }
  const WriteRef& first = group.front();
  for (const WriteRef& w : group) {
    if (!SameValue(w.args[0], first.args[0]) || !SameValue(w.args[2], first.args[2])) return std::nullopt;
  }
  if (!KeysUnique(group, 1)) return std::nullopt;
  SetBasedWrite out;
  Numbering num{shape.numbered};
  std::string& q = out.query;
  q = "UPDATE " + shape.table + " SET " + shape.set_columns[0] + " = ";
  num.Append(q);
  // The guard is kept out of the index conditions: given "guard = ? AND
  // key IN (...)", PostgreSQL without statistics on the table reads every
  // row holding the guard's value through an index on (guard, key) and
  // filters them by key (3-10 ms a write at 30,000 pending rows), where the
  // primary key finds the few keys at once.
  q += " WHERE (" + shape.guard_column + " = ";
  num.Append(q);
  q += ") IS TRUE AND " + shape.key_column + " IN (";
  // Numbered placeholders mean a server that keeps a statement it has seen
  // before parsed and planned (PostgreSQL): the key list is filled up to
  // one of a few lengths by naming the last key again, so that the same few
  // texts come back instead of one per group size.
  const size_t keys = shape.numbered ? PaddedKeyCount(group.size()) : group.size();
  AppendPlaceholders(q, keys, num);
  q += ")";
  out.args.reserve(2 + keys);
  out.args.push_back(first.args[0]);
  out.args.push_back(first.args[2]);
  for (const WriteRef& w : group) out.args.push_back(w.args[1]);
  for (size_t i = group.size(); i < keys; ++i) out.args.push_back(group.back().args[1]);
  return out;
}

}  // namespace

std::optional<UpdateShape> ParseUpdateShape(std::string_view query) {
  std::string_view t = base::TrimSpace(query);
  std::string up = base::ToUpperASCII(t);
  if (!up.starts_with("UPDATE ")) return std::nullopt;
  size_t set_at = up.find(" SET ");
  if (set_at == std::string::npos || set_at <= 7) return std::nullopt;
  size_t where_at = up.rfind(" WHERE ");
  if (where_at == std::string::npos || where_at < set_at + 5 + 1) return std::nullopt;

  UpdateShape shape;
  Placeholders ph;
  std::string_view table = base::TrimSpace(t.substr(7, set_at - 7));
  if (!IsName(table)) return std::nullopt;
  shape.table = std::string(table);

  std::string_view set_part = base::TrimSpace(t.substr(set_at + 5, where_at - (set_at + 5)));
  for (std::string_view piece : SplitAll(set_part, ",")) {
    auto col = ParsePlaceholderEquality(piece, ph);
    if (!col) return std::nullopt;
    shape.set_columns.push_back(std::move(*col));
  }

  std::string_view where_part = base::TrimSpace(t.substr(where_at + 7));
  std::vector<std::string_view> conds = SplitAll(where_part, " AND ");
  if (conds.size() > 2) return std::nullopt;
  auto key = ParsePlaceholderEquality(conds[0], ph);
  if (!key) return std::nullopt;
  shape.key_column = std::move(*key);
  if (conds.size() == 2) {
    auto guard = ParsePlaceholderEquality(conds[1], ph);
    if (!guard) return std::nullopt;
    shape.guard_column = std::move(*guard);
  }
  shape.single_condition = conds.size() == 1;
  shape.numbered = ph.numbered;
  return shape;
}

std::optional<SetBasedWrite> BuildSetBasedWrite(std::span<const WriteRef> group) {
  if (group.size() < 2) return std::nullopt;
  const WriteRef& first = group.front();
  if (first.mode != WriteMode::kExact && first.mode != WriteMode::kTransition) return std::nullopt;
  for (const WriteRef& w : group) {
    if (w.mode != first.mode || w.query != first.query) return std::nullopt;
  }
  auto shape = ParseUpdateShape(first.query);
  if (!shape) return std::nullopt;
  return BuildSetBasedWrite(*shape, group);
}

std::optional<SetBasedWrite> BuildSetBasedWrite(const UpdateShape& shape, std::span<const WriteRef> group) {
  if (group.size() < 2) return std::nullopt;
  const WriteRef& first = group.front();
  if (first.mode != WriteMode::kExact && first.mode != WriteMode::kTransition) return std::nullopt;
  for (const WriteRef& w : group) {
    if (w.mode != first.mode || w.query != first.query) return std::nullopt;
  }
  return first.mode == WriteMode::kExact ? BuildExact(shape, group) : BuildTransition(shape, group);
}

}  // namespace agentx::batcher
