/*
 * Turns configuration records into JSON by letting schema::Describe walk a record and call one
 * JSONFields method per field. Nested records and list entries come back through Object, so the
 * recursion follows the nesting of the configuration. The choices about secrets and empty maps are
 * fixed when the visitor is built and hold for the whole walk. Output goes straight into the
 * caller's writer, which must be ready to accept a value.
 */
#include "agentx/config/config_json.h"

#include "agentx/config/schema.h"

namespace agentx::config {
namespace {

// Writes the fields of one record as members of the open JSON object.
class JSONFields {
 public:
  JSONFields(base::JSONWriter& w, Secrets secrets, EmptyMaps empty_maps = EmptyMaps::kNull)
      : w_(w), secrets_(secrets), empty_maps_(empty_maps) {}

  void Text(std::string_view, std::string_view json, const std::string& s, const schema::Default<std::string>&) {
    w_.Field(json, s);
  }
  // The key is written in both modes and only the value is blanked, so leaving secrets out does
  // not change the set of members.
  void Secret(std::string_view, std::string_view json, const std::string& s) {
    w_.Field(json, secrets_ == Secrets::kInclude ? std::string_view(s) : std::string_view());
  }
  void Int(std::string_view, std::string_view json, int v, const schema::Default<int64_t>&) { w_.Key(json).Int(v); }
  void Int64(std::string_view, std::string_view json, int64_t v) { w_.Key(json).Int(v); }
  void Bool(std::string_view, std::string_view json, bool v) { w_.Field(json, v); }
  void Real(std::string_view, std::string_view json, double v, const schema::Default<double>&) { w_.Field(json, v); }
  void Dur(std::string_view, std::string_view json, base::Duration d, const schema::Default<base::Duration>&) {
    w_.Key(json).Int(d.count());
  }
  void Map(std::string_view, std::string_view json, const StringMap& m) {
    w_.Key(json);
    // An empty map becomes null unless MadeAtRoot picks it out; then the empty loop below yields
    // {}.
    if (m.empty() && !MadeAtRoot(json)) {
      w_.Null();
      return;
    }
    w_.BeginObject();
    for (const auto& [k, v] : m) w_.Field(k, v);
    w_.EndObject();
  }
  void List(std::string_view, std::string_view json, const std::vector<std::string>& v) {
    w_.Key(json).StringArrayOrNull(v);
  }
  template <typename R>
  void Record(std::string_view, std::string_view json, const char*, const R& r) {
    w_.Key(json);
    Object(r);
  }
  void Sources(std::string_view, std::string_view json, const std::vector<TableSourceConfig>& v) {
    w_.Key(json);
    if (v.empty()) {
      w_.Null();
      return;
    }
    w_.BeginArray();
    for (const TableSourceConfig& t : v) Object(t);
    w_.EndArray();
  }
  void MemoryText(std::string_view json, const std::string& s) { w_.Field(json, s); }

  // depth_ counts the open objects: it is 1 while the root's own fields are written and 2 inside a
  // section or an entry of the sources list. The decrement must stay paired with the increment, or
  // root fields that follow a nested record would no longer count as root fields.
  template <typename R>
  void Object(const R& r) {
    ++depth_;
    w_.BeginObject();
    schema::Describe(*this, r);
    w_.EndObject();
    --depth_;
  }

 private:
  // The depth test matters because a sources entry has maps of the same names; those sit at depth
  // 2 and stay null when empty.
  bool MadeAtRoot(std::string_view json) const {
    return empty_maps_ == EmptyMaps::kRootRowMapsMade && depth_ == 1 &&
           (json == "FieldMap" || json == "MsgTypeValues" || json == "KakaoPayloadMap");
  }

  base::JSONWriter& w_;
  Secrets secrets_;
  EmptyMaps empty_maps_;
  int depth_ = 0;
};

}  // namespace

void WriteJSON(base::JSONWriter& w, const StatusValues& s) { JSONFields(w, Secrets::kOmit).Object(s); }

void WriteJSON(base::JSONWriter& w, const StatePolicyConfig& s) { JSONFields(w, Secrets::kOmit).Object(s); }

void WriteJSON(base::JSONWriter& w, const ResultPolicyConfig& r) { JSONFields(w, Secrets::kOmit).Object(r); }

void WriteJSON(base::JSONWriter& w, const Config& c, Secrets secrets, EmptyMaps empty_maps) {
  JSONFields(w, secrets, empty_maps).Object(c);
}

// Uses the default for empty maps, so all of them come out as null here.
base::Result<std::string> ToJSON(const Config& c, Secrets secrets) {
  base::JSONWriter w;
  WriteJSON(w, c, secrets);
  return w.Finish();
}

}  // namespace agentx::config
