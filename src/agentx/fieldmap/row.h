// A fetched row as the mapper reads it.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agentx::fieldmap {

// One row of a result set: the column names (shared by every row of the
// set, exactly as the database names them) and this row's values, nullopt
// for NULL. A view: both vectors must outlive the Row and stay unchanged
// while it is used.
class Row {
 public:
  using Values = std::vector<std::optional<std::string>>;

  Row(const std::vector<std::string>& columns, const Values& values) : columns_(&columns), values_(&values) {}

  // The text of `column`, matched exactly. NULL and a column the row lacks
  // both read as empty text, as the mapper's rules want.
  std::string_view Text(std::string_view column) const {
    size_t n = std::min(columns_->size(), values_->size());
    for (size_t i = 0; i < n; ++i) {
      if ((*columns_)[i] == column) {
        const std::optional<std::string>& v = (*values_)[i];
        return v ? std::string_view(*v) : std::string_view();
      }
    }
    return {};
  }

  // Every value of the row, in column order.
  const Values& AllValues() const { return *values_; }

 private:
  const std::vector<std::string>* columns_;
  const Values* values_;
};

}  // namespace agentx::fieldmap
