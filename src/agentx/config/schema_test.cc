// Every field of the schema, set to a value of its own, survives the YAML
// writer and reader and appears in the JSON form: the three share one list.
#include "agentx/config/schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "agentx/config/config_json.h"

namespace agentx::config {
namespace {

// Gives each field a distinct value that is not its zero value.
class Filler {
 public:
  std::set<std::string> json_names;

  void Text(std::string_view key, std::string_view json, std::string& s, const schema::Default<std::string>&) {
    s = "v-" + std::string(key) + "-" + std::to_string(++n_);
    Saw(json);
  }
  void Secret(std::string_view key, std::string_view json, std::string& s) {
    s = "secret-" + std::string(key);
    Saw(json);
  }
  void Int(std::string_view, std::string_view json, int& v, const schema::Default<int64_t>&) {
    v = static_cast<int>(++n_) * 7;
    Saw(json);
  }
  void Int64(std::string_view, std::string_view json, int64_t& v) {
    v = (int64_t{1} << 40) + ++n_;
    Saw(json);
  }
  void Bool(std::string_view, std::string_view json, bool& b) {
    b = true;
    Saw(json);
  }
  void Real(std::string_view, std::string_view json, double& v, const schema::Default<double>&) {
    v = 0.5 + static_cast<double>(++n_);
    Saw(json);
  }
  void Dur(std::string_view, std::string_view json, base::Duration& d, const schema::Default<base::Duration>&) {
    d = std::chrono::milliseconds(1500 + ++n_);
    Saw(json);
  }
  void Map(std::string_view key, std::string_view json, StringMap& m) {
    m = {{std::string(key), "m" + std::to_string(++n_)}};
    Saw(json);
  }
  void List(std::string_view key, std::string_view json, std::vector<std::string>& v) {
    v = {std::string(key), "l" + std::to_string(++n_)};
    Saw(json);
  }
  template <typename R>
  void Record(std::string_view, std::string_view json, const char*, R& r) {
    Saw(json);
    schema::Describe(*this, r);
  }
  void Sources(std::string_view, std::string_view json, std::vector<TableSourceConfig>& v) {
    Saw(json);
    v.resize(2);
    for (TableSourceConfig& t : v) schema::Describe(*this, t);
  }
  void MemoryText(std::string_view json, std::string& s) {
    s = "mem-" + std::to_string(++n_);
    Saw(json);
  }

 private:
  void Saw(std::string_view json) { json_names.insert(std::string(json)); }
  int n_ = 0;
};

TEST(SchemaTest, EveryFieldRoundTripsAndReachesJSON) {
  Config c;
  Filler fill;
  schema::Describe(fill, c);

  auto back = DecodeYAML(EncodeYAML(c));
  ASSERT_TRUE(back) << back.error().Message();
  // The two profile fields live in memory only.
  EXPECT_TRUE(back->source_id.empty());
  back->source_id = c.source_id;
  back->source_seq_prefix = c.source_seq_prefix;
  EXPECT_EQ(ToJSON(*back, Secrets::kInclude).value(), ToJSON(c, Secrets::kInclude).value());

  const std::string json = ToJSON(c, Secrets::kInclude).value();
  for (const std::string& name : fill.json_names) {
    EXPECT_NE(json.find("\"" + name + "\":"), std::string::npos) << name;
  }
  // Secrets are left out of the shared form, and only they are.
  const std::string shared = ToJSON(c, Secrets::kOmit).value();
  EXPECT_EQ(shared.find("secret-"), std::string::npos) << shared;
}

}  // namespace
}  // namespace agentx::config
