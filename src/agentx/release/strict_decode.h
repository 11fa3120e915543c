// Strict decoding of the signed documents from their canonical bytes: one
// value, members outside the format refused, every member of the right JSON
// type, absent or null members left at their zero value. Error texts follow
// the Go decoder the peers use.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace agentx::release {

// Exactly one JSON value with no duplicate member names, nested at most 32
// levels deep.
base::Result<nlohmann::ordered_json> DecodeStrict(std::string_view canonical);

// A signed document as it arrives: made canonical (whose errors come back as
// they are), then decoded strictly; a decoding error is wrapped with
// `decode_context` when that is not empty.
base::Result<nlohmann::ordered_json> DecodeDocument(std::string_view document, std::string_view decode_context = {});

// Reads the members of one object into fields. The first failure sticks and
// Finish() reports it; members never read are refused as unknown.
// `*obj` must outlive the reader.
class ObjectReader {
 public:
  ObjectReader(const nlohmann::ordered_json& obj, std::string type_name);

  void String(std::string_view name, std::string& out);
  void Int(std::string_view name, int64_t& out);
  void Uint(std::string_view name, uint64_t& out);
  void Bool(std::string_view name, bool& out);
  void StringList(std::string_view name, std::vector<std::string>& out);
  // A nested object, read by `fn` with its own reader.
  void Object(std::string_view name, std::string type_name, const std::function<void(ObjectReader&)>& fn);
  // A list of objects; `fn` runs once per element.
  void Array(std::string_view name, std::string elem_type_name, const std::function<void(ObjectReader&)>& fn);

  base::Status Finish();

 private:
  const nlohmann::ordered_json* Find(std::string_view name, const char* want, bool (*ok)(const nlohmann::ordered_json&),
                                     const char* go_type);
  void Failf(std::string message);

  const nlohmann::ordered_json& obj_;
  std::string type_name_;
  std::vector<std::string> known_;
  std::optional<base::Error> err_;
};

}  // namespace agentx::release
