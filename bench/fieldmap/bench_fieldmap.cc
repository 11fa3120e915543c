// Row mapping and validation throughput: a fixed batch of typical rows
// (SMS, LMS, a Kakao notification with payload members) mapped to messages
// and validated as a row worker does. Prints rows per second and heap
// allocations per row, per row kind and for the mix, so that a change can
// be compared run against run. Build without sanitizers for figures.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agentx/fieldmap/mapper.h"
#include "agentx/validator/validator.h"
#include "base/flags.h"

// Heap allocations so far (alloc_count.cc replaces the global operator new).
uint64_t AllocationCount();

namespace {

using agentx::fieldmap::Row;

// The flags in main overwrite both values, and main checks their range before it builds a batch.
int64_t g_rows_per_kind = 100000;
int64_t g_rounds = 3;

// The right-hand names are the columns MakeBatch fills. A column renamed here must be renamed
// there too, because MakeBatch ignores names it cannot find.
agentx::config::Config BenchConfig() {
  agentx::config::Config cfg;
  cfg.field_map = {{"seq", "msg_id"},
                   {"status", "send_status"},
                   {"msg_type", "msg_type"},
                   {"phone", "dest_phone"},
                   {"callback", "send_phone"},
                   {"message", "msg_body"},
                   {"title", "subject"},
                   {"sender_code", "sender_code"},
                   {"bill_id", "bill_id"},
                   {"result_code", "rslt_code"},
                   {"kakao_sender_key", "k_sender_key"},
                   {"kakao_template", "k_template"},
                   {"kakao_buttons", "k_buttons"},
                   {"kakao_payload", "k_payload"},
                   {"telco_info", "telco"}};
  cfg.kakao_payload_map = {{"title", "k_title"}, {"header", "k_header"}};
  // MakeBatch writes the codes S, L and AT into msg_type; M is configured but no batch uses it.
  cfg.msg_type_values = {{"sms", "S"}, {"lms", "L"}, {"mms", "M"}, {"kakao_alim", "AT"}};
  cfg.status_values = {"0", "1", "2", "3", "9"};
  return cfg;
}

agentx::config::ValidationConfig BenchValidation() {
  agentx::config::ValidationConfig v;
  v.enabled = v.phone_check = v.callback_check = v.duplicate_check = v.trim = v.cr_remove = true;
  return v;
}

struct Batch {
  std::string name;
  std::vector<std::string> columns;
  std::vector<Row::Values> rows;
};

// Kind 0 makes SMS rows, 1 makes LMS rows, and other values make Kakao rows.
Batch MakeBatch(const std::string& name, const std::vector<std::string>& columns, int kind) {
  Batch b{name, columns, {}};
  b.rows.reserve(g_rows_per_kind);
  // Row 123456 gets the phone number 010-0012-3456. Even at the limit of 10000000 rows the middle
  // group fits its four digits, so no number repeats within a batch.
  for (int i = 0; i < g_rows_per_kind; ++i) {
    Row::Values v(columns.size());
    // Places a value by column name, so the mapper may select columns in any order. A name that is
    // not among them is dropped silently, and a column that is not set keeps its default value.
    auto set = [&](std::string_view col, std::string value) {
      for (size_t c = 0; c < columns.size(); ++c) {
        if (columns[c] == col) v[c] = std::move(value);
      }
    };
    set("msg_id", std::to_string(1000000 + i));
    set("send_status", "1");
    set("dest_phone", fmt::format("010-{:04}-{:04}", i / 10000, i % 10000));
    set("send_phone", "02-1234-5678");
    set("sender_code", "S001");
    switch (kind) {
      case 0:
        set("msg_type", "S");
        set("msg_body", fmt::format("[알림] 주문 {}번이 발송되었습니다.", i));
        break;
      case 1:
        set("msg_type", "L");
        set("subject", "월간 안내");
        set("msg_body", fmt::format("{}\r\n고객님 안녕하세요. 이번 달 이용 내역을 안내드립니다. 자세한 내용은 "
                                    "홈페이지에서 확인해 주세요. 감사합니다. ({})",
                                    std::string(200, '='), i));
        set("bill_id", "B-2026-12");
        break;
      // Only these rows fill the k_ columns. BenchConfig routes k_title and k_header through
      // kakao_payload_map, the others through field_map.
      default:
        set("msg_type", "AT");
        set("msg_body", fmt::format("{}님, 예약이 확정되었습니다. 예약번호: {}", "홍길동", i));
        set("k_sender_key", "a1b2c3d4e5f6a1b2c3d4e5f6a1b2c3d4e5f6a1b2");
        set("k_template", "TPL_RESERVE_01");
        set("k_buttons", R"([{"name":"예약 확인","type":"WL","url_mobile":"https://example.com/r"}])");
        set("k_payload", R"({"message_type":"AI","price":15000})");
        set("k_title", "예약 확정");
        set("k_header", "예약 안내");
        break;
    }
    b.rows.push_back(std::move(v));
  }
  return b;
}

struct Figures {
  double rows_per_sec;
  double allocs_per_row;
};

// Best rate of g_rounds runs of `run` over `n` rows; `prepare` runs untimed
// before each round.
template <typename Prepare, typename Run>
Figures Measure(size_t n, Prepare&& prepare, Run&& run) {
  // The rate is the best round's, while the allocation figure comes from the last round alone.
  // 100000 rows in a best time of 0.05 s give 2000000 rows per second, and 450000 allocations give
  // 4.50 per row.
  double best = 0;
  uint64_t allocs = 0;
  for (int round = 0; round < g_rounds; ++round) {
    prepare();
    // Read after `prepare`, so that its allocations stay out of the figure.
    uint64_t a0 = AllocationCount();
    auto t0 = std::chrono::steady_clock::now();
    run();
    auto t1 = std::chrono::steady_clock::now();
    allocs = AllocationCount() - a0;
    double secs = std::chrono::duration<double>(t1 - t0).count();
    best = std::max(best, static_cast<double>(n) / secs);
  }
  return {best, static_cast<double>(allocs) / static_cast<double>(n)};
}

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet fs("bench_fieldmap");
  fs.SetOutput(&std::cout);
  fs.Int("rows", &g_rows_per_kind, g_rows_per_kind, "rows of each kind");
  fs.Int("rounds", &g_rounds, g_rounds, "rounds; the best round counts");
  fs.Usage = [&] {
    std::cout << "usage: bench_fieldmap [-rows N] [-rounds N]\n"
                 "Maps and validates batches of typical rows; prints rows per second and heap allocations\n"
                 "per row for each row kind and for their mix.\n";
    fs.PrintDefaults();
  };
  if (auto st = fs.Parse(std::vector<std::string>(argv + 1, argv + argc)); !st) {
    // A request for help ends as success; a bad flag exits with 2, like the checks below.
    return base::Is(st.error(), base::ErrHelp()) ? 0 : 2;
  }
  if (fs.NArg() != 0) {
    std::fprintf(stderr, "bench_fieldmap: unexpected argument \"%s\" (see -help)\n", fs.Arg(0).c_str());
    return 2;
  }
  // Three rows are the fewest that give the mix one of each kind, and at least one round is needed
  // for Measure to have a figure.
  if (g_rows_per_kind < 3 || g_rows_per_kind > 10'000'000 || g_rounds < 1 || g_rounds > 100) {
    std::fprintf(stderr, "bench_fieldmap: -rows must be 3 to 10000000 and -rounds 1 to 100\n");
    return 2;
  }
  agentx::config::Config cfg = BenchConfig();
  agentx::fieldmap::Mapper mapper(cfg, base::log::Logger());
  std::vector<std::string> columns = mapper.SelectColumns();

  std::vector<Batch> batches;
  batches.push_back(MakeBatch("SMS", columns, 0));
  batches.push_back(MakeBatch("LMS", columns, 1));
  batches.push_back(MakeBatch("KAKAO_ALIM+payload", columns, 2));
  Batch mix{"mix (1:1:1)", columns, {}};
  // Row i comes from batch i % 3, so rows 0, 1 and 2 are SMS, LMS and Kakao. The mix holds
  // g_rows_per_kind rows in total, the same as the other batches.
  for (int i = 0; i < g_rows_per_kind; ++i) mix.rows.push_back(batches[i % 3].rows[i]);
  batches.push_back(std::move(mix));

  std::printf("rows per kind: %lld, best of %lld rounds, %zu selected columns\n\n",
              static_cast<long long>(g_rows_per_kind), static_cast<long long>(g_rounds), columns.size());
  std::printf("%-20s %12s %8s %12s %8s %12s %8s\n", "rows", "map/s", "allocs", "validate/s", "allocs", "both/s",
              "allocs");
  // Counts failures in every round of the mapping and combined runs, so one bad row adds several.
  uint64_t failures = 0;
  auto nothing = [] {};
  for (const Batch& b : batches) {
    const size_t n = b.rows.size();
    // The mapped message is dropped at once, so destroying it is part of the timed work.
    Figures map_only = Measure(n, nothing, [&] {
      for (const Row::Values& values : b.rows) {
        if (!mapper.RowToProto(Row(b.columns, values), "agent-bench")) ++failures;
      }
    });

    // Normalize, Validate and RegisterSent over messages mapped beforehand
    // (a fresh copy each round, since Normalize edits them). One validator
    // per batch keeps the duplicate list filling and evicting as in a long run.
    std::vector<kvel::v1::CanonicalMessage> mapped, work;
    for (const Row::Values& values : b.rows) {
      auto msg = mapper.RowToProto(Row(b.columns, values), "agent-bench");
      // A failing row is not counted here, as the mapping run above has already counted it. The
      // rate still divides by n, which assumes that every row maps.
      if (msg) mapped.push_back(std::move(*msg));
    }
    agentx::validator::Validator validator(base::log::Logger(), BenchValidation());
    // Normalize comes first so that the check and the registration see the same edited phone and
    // text. A message is registered only when Validate returns an empty result.
    auto validate = [&](kvel::v1::CanonicalMessage& msg) {
      validator.Normalize(&msg);
      if (!validator.Validate(msg)) validator.RegisterSent(msg.phone(), msg.message());
    };
    Figures validate_only = Measure(
        n, [&] { work = mapped; },
        [&] {
          for (kvel::v1::CanonicalMessage& msg : work) validate(msg);
        });
    work.clear();

    // A new validator, so that messages registered by the validate-only run are not met again as
    // duplicates here. It lives through all rounds, so from the second round on the same phone and
    // text pairs come back.
    agentx::validator::Validator validator2(base::log::Logger(), BenchValidation());
    Figures both = Measure(n, nothing, [&] {
      for (const Row::Values& values : b.rows) {
        auto msg = mapper.RowToProto(Row(b.columns, values), "agent-bench");
        if (!msg) {
          ++failures;
          continue;
        }
        validator2.Normalize(&*msg);
        if (!validator2.Validate(*msg)) validator2.RegisterSent(msg->phone(), msg->message());
      }
    });
    std::printf("%-20s %12.0f %8.2f %12.0f %8.2f %12.0f %8.2f\n", b.name.c_str(), map_only.rows_per_sec,
                map_only.allocs_per_row, validate_only.rows_per_sec, validate_only.allocs_per_row, both.rows_per_sec,
                both.allocs_per_row);
  }
  // The table is already printed by now; the exit code tells a calling script that some rows did
  // not map.
  if (failures != 0) {
    std::fprintf(stderr, "unexpected mapping failures: %llu\n", static_cast<unsigned long long>(failures));
    return 1;
  }
  return 0;
}
