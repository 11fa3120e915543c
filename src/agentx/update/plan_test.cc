/*
 * Tests for the plan and ready marker functions: validation rules with their exact error texts,
 * numeric version comparison, canonical bytes, size bound and strict decoding. Most cases start
 * from a valid fixture, change a little and compare the outcome, so a failure points at the
 * changed field. The expected JSON is assembled by hand rather than by the encoder, which makes
 * these tests the record of the byte format that agent and supervisor share. Changing a member
 * name, the member order or an error text breaks them.
 */
#include "agentx/update/plan.h"

#include <gtest/gtest.h>

#include <functional>

#include "agentx/update/test_fixtures.h"

namespace agentx::update {
namespace {
namespace plan_test {

using namespace testing;  // NOLINT

// Success maps to the empty string, so one string column in the case table can express both
// "passes" and "fails with exactly this text".
std::string Text(const base::Status& st) { return st ? "" : st.error().Message(); }

// Runs ValidatePlan on a valid plan with one edit per case and compares the whole error text,
// since the text shows which rule fired and not merely that one did.
TEST(ValidatePlan, RulesInOrderWithTheirTexts) {
  struct Case {
    const char* name;
    // Changes the valid plan in place; an edit may touch several fields when a rule compares them.
    std::function<void(HandoffPlan&)> edit;
    // Exact error text, or empty when the edited plan must still pass.
    const char* want;
  };
  // The rule order shows where a case breaks two rules: "identity before release" spoils both
  // attempt and from.os and expects the identity text. Boundaries are pinned from both sides: the
  // execution deadline may equal the lease expiry but not come 1 ns before it, and with a child
  // epoch of 1 the supervisor epochs 1 and 3 fail, leaving 2.
  const Case cases[] = {
      {"valid", [](auto&) {}, ""},
      {"schema", [](auto& p) { p.schema = "welm-agent-handoff-plan/v2"; }, "invalid handoff plan identity"},
      {"agent id", [](auto& p) { p.agent_id = "agent 1"; }, "invalid handoff plan identity"},
      {"command id", [](auto& p) { p.command_id = 0; }, "invalid handoff plan identity"},
      {"operation", [](auto& p) { p.operation = "install"; }, "invalid handoff plan identity"},
      {"attempt", [](auto& p) { p.attempt = 0; }, "invalid handoff plan identity"},
      {"process generation", [](auto& p) { p.process_generation = 0; }, "invalid handoff plan identity"},
      // Identity wins over a later rule.
      {"identity before release", [](auto& p) { p.attempt = 0, p.from.os = "plan9"; }, "invalid handoff plan identity"},
      {"from os", [](auto& p) { p.from.os = "darwin"; }, "invalid from release: invalid release metadata"},
      {"from arch", [](auto& p) { p.from.arch = "arm64"; }, "invalid from release: invalid release metadata"},
      {"from windows passes", [](auto& p) { p.from.os = "windows"; }, ""},
      {"from blank channel", [](auto& p) { p.from.channel = " \t"; }, "invalid from release: invalid release metadata"},
      {"from version shape", [](auto& p) { p.from.version = "1.02.3"; },
       "invalid from release: invalid release metadata"},
      {"from write above read max", [](auto& p) { p.from.state_write_version = 4; },
       "invalid from release: invalid release metadata"},
      {"from digest", [](auto& p) { p.from.child_digest = Hex64('A'); },
       "invalid from release: invalid release digest"},
      {"to digest", [](auto& p) { p.to.signing_key_id = "x"; }, "invalid to release: invalid release digest"},
      {"same version", [](auto& p) { p.to.version = p.from.version = "1.0.26"; },
       "update target version must be strictly greater"},
      {"textually greater only", [](auto& p) { p.from.version = "1.0.26", p.to.version = "1.0.9"; },
       "update target version must be strictly greater"},
      {"numerically greater", [](auto& p) { p.from.version = "1.0.9", p.to.version = "1.0.26"; }, ""},
      {"rollback down", [](auto& p) { p.operation = "rollback", p.from.version = "1.0.26", p.to.version = "1.0.9"; },
       ""},
      {"rollback same", [](auto& p) { p.operation = "rollback", p.from.version = p.to.version = "1.0.26"; }, ""},
      {"empty lease id", [](auto& p) { p.lease_id = ""; }, "invalid handoff lease or deadline"},
      {"supervisor epoch equal", [](auto& p) { p.supervisor_lease_epoch = 1; }, "invalid handoff lease or deadline"},
      {"supervisor epoch two above", [](auto& p) { p.supervisor_lease_epoch = 3; },
       "invalid handoff lease or deadline"},
      {"deadline 1 ns before expiry", [](auto& p) { p.execution_deadline = UTC("2026-01-02T12:01:29.999999999Z"); },
       "invalid handoff lease or deadline"},
      {"deadline equal to expiry", [](auto& p) { p.execution_deadline = p.lease_expires_at; }, ""},
      {"expiry with offset", [](auto& p) { p.lease_expires_at = UTC("2026-01-02T21:01:30+09:00"); },
       "invalid handoff lease or deadline"},
      {"expiry +00:00", [](auto& p) { p.lease_expires_at = UTC("2026-01-02T12:01:30+00:00"); },
       "invalid handoff lease or deadline"},
      {"zero deadline", [](auto& p) { p.execution_deadline = {}; }, "invalid handoff lease or deadline"},
      {"fence", [](auto& p) { p.execution_fence_id = "fence 2"; }, "invalid handoff idempotency/fence"},
      {"boot nonce", [](auto& p) { p.boot_nonce = ""; }, "invalid handoff idempotency/fence"},
      {"handoff key", [](auto& p) { p.handoff_idempotency_key = std::string(129, 'k'); },
       "invalid handoff idempotency/fence"},
      {"archive digest shape", [](auto& p) { p.archive_digest = Hex64('g'); }, "invalid handoff digest"},
      {"child digest binding", [](auto& p) { p.child_digest = Hex64('9'); }, "handoff release digest binding mismatch"},
      {"archive digest binding", [](auto& p) { p.archive_digest = Hex64('9'); },
       "handoff release digest binding mismatch"},
      {"state 1/2/3 matching to",
       [](auto& p) {
         // The plan repeats the state versions of the target release, so both copies change
         // together here. Changing only the plan's copy is the "state differs from to" case, which
         // fails.
         p.to.state_read_min = p.state_read_min = 1;
         p.to.state_write_version = p.state_write_version = 2;
         p.to.state_read_max = p.state_read_max = 3;
       },
       ""},
      {"state write above read max", [](auto& p) { p.state_write_version = 4; }, "invalid handoff state compatibility"},
      {"state differs from to", [](auto& p) { p.state_read_min = 1; }, "invalid handoff state compatibility"},
      {"state zero", [](auto& p) { p.state_read_min = 0; }, "invalid handoff state compatibility"},
  };
  for (const auto& c : cases) {
    // A fresh plan for each case keeps one edit from leaking into the next.
    HandoffPlan p = ValidPlan();
    c.edit(p);
    EXPECT_EQ(Text(ValidatePlan(p)), c.want) << c.name;
  }
}

// Covers numeric order as well as the fallback: input that can't be read as a version yields 0, so
// a caller can't tell it from equality and has to check the version shape separately.
TEST(ComparePlanSemver, NumericAndUnreadableAsEqual) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // 1.0.9 against 1.0.26 separates numeric from text order, because as text "9" sorts after "2".
  // 18446744073709551615 is the largest unsigned 64-bit value and still compares; one more no
  // longer fits, so that pair counts as equal.
  const Case cases[] = {
      {"1.0.9", "1.0.26", -1},
      {"1.0.26", "1.0.9", 1},
      {"2.0.0", "1.99.99", 1},
      {"1.2.3", "1.2.3", 0},
      {"1.2", "1.3", 0},
      {"1.2.3.4", "1.2.3", 0},
      {"18446744073709551615.0.0", "1.0.0", 1},
      {"18446744073709551616.0.0", "1.0.0", 0},
      {"1.x.0", "1.0.0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ComparePlanSemver(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

// Expected JSON of a release reference, members in alphabetical order. Platform, channel and state
// versions are fixed text, so it fits only references that carry exactly those values; the ids,
// digests and version come from the argument.
std::string RefJSON(const control::ReleaseRef& r) {
  return R"({"arch":"amd64","channel":"stable","child_digest":")" + r.child_digest + R"(","descriptor_digest":")" +
         r.descriptor_digest + R"(","manifest_digest":")" + r.manifest_digest + R"(","os":"linux","release_id":)" +
         std::to_string(r.release_id) + R"(,"signing_key_id":")" + r.signing_key_id +
         R"(","state_read_max":3,"state_read_min":2,"state_write_version":3,"target_digest":")" + r.target_digest +
         R"(","version":")" + r.version + R"("})";
}

// Pins the exact bytes, because the ready marker binds the plan by its digest and a single changed
// byte gives another digest. The fractional second in the deadline is written as ".5", without
// padding zeros.
TEST(CanonicalPlan, BytesAndDigestAsWrittenByHand) {
  const HandoffPlan p = ValidPlan();
  const std::string want =
      R"({"agent_id":"agent-1","archive_digest":")" + Hex64('f') +
      R"(","attempt":1,"boot_nonce":"boot-1","child_digest":")" + Hex64('d') +
      R"(","child_lease_epoch":1,"command_id":7,"command_idempotency_key":"cmd-7","descriptor_digest":")" + Hex64('b') +
      R"(","execution_deadline":"2026-01-02T12:11:30.5Z","execution_fence_id":"fence-2","from":)" + RefJSON(p.from) +
      R"(,"handoff_idempotency_key":"handoff-7","lease_expires_at":"2026-01-02T12:01:30Z","lease_id":"lease-1","manifest_digest":")" +
      Hex64('c') +
      R"(","operation":"update","process_generation":3,"schema":"welm-agent-handoff-plan/v1","service_id":"svc-1","signing_key_id":")" +
      Hex64('e') +
      R"(","state_read_max":3,"state_read_min":2,"state_write_version":3,"supervisor_lease_epoch":2,"to":)" +
      RefJSON(p.to) + "}";
  auto bytes = CanonicalPlan(p);
  ASSERT_TRUE(bytes) << bytes.error().Message();
  EXPECT_EQ(*bytes, want);
  EXPECT_EQ(PlanDigest(*bytes).size(), 64u);
  // The standard SHA-256 test value for "abc", which checks the algorithm and the lower-case hex
  // independently of any plan.
  EXPECT_EQ(PlanDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Decoding must restore every member, as the defaulted operator== compares them all.
  auto back = DecodeHandoffPlan(*bytes);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, p);

  // The encoder validates first, so an invalid plan yields the validation error and no bytes.
  HandoffPlan bad = p;
  bad.command_id = 0;
  EXPECT_EQ(CanonicalPlan(bad).error().Message(), "invalid handoff plan identity");
}

TEST(CanonicalPlan, SizeBoundIsInclusive) {
  // The channel of "from" is the one free-length text: grow it to the bound.
  HandoffPlan p = ValidPlan();
  const size_t base = CanonicalPlan(p)->size();
  // Each 'c' takes one byte in JSON, so the encoded size grows by exactly the added length. With a
  // base of 2000 bytes and the 6-byte channel "stable", the new channel has 65536 - 2000 + 6 =
  // 63542 characters, and the total lands on 65536.
  p.from.channel = std::string(kMaxPlanBytes - base + p.from.channel.size(), 'c');
  auto at = CanonicalPlan(p);
  ASSERT_TRUE(at) << at.error().Message();
  EXPECT_EQ(at->size(), kMaxPlanBytes);
  // One byte past the bound must fail with the size error, although the plan still passes
  // validation.
  p.from.channel += "c";
  EXPECT_EQ(CanonicalPlan(p).error().Message(), "handoff plan exceeds bound");
}

TEST(ReadyMarker, CanonicalBytesAndChecks) {
  auto bytes = CanonicalReadyMarker(ValidMarker());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, R"({"artifact_sha256":")" + Hex64('3') + R"(","child_sha256":")" + Hex64('4') +
                        R"(","command_id":7,"descriptor_sha256":")" + Hex64('2') +
                        R"(","execution_fence_id":"fence-2","plan_sha256":")" + Hex64('1') +
                        R"(","schema":"welm-agent-handoff-ready/v1"})");
  auto back = DecodeReadyMarker(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ValidMarker());

  // Each edit breaks one field, and unlike the plan the marker reports the same text for every one
  // of them.
  const std::function<void(ReadyMarker&)> edits[] = {
      [](auto& m) { m.command_id = 0; },
      [](auto& m) { m.plan_sha256 = Hex64('A'); },
      [](auto& m) { m.execution_fence_id = "a b"; },
      [](auto& m) { m.schema = "welm-agent-handoff-ready/v2"; },
      [](auto& m) { m.child_sha256 = "abc"; },
  };
  for (const auto& edit : edits) {
    ReadyMarker m = ValidMarker();
    edit(m);
    auto r = CanonicalReadyMarker(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "invalid handoff ready marker");
  }
}

TEST(DecodeHandoffDocuments, RefuseNonCanonicalExtraMembersAndTrailingData) {
  const std::string plan = *CanonicalPlan(ValidPlan());
  const std::string marker = *CanonicalReadyMarker(ValidMarker());
  // A space after the first colon leaves valid JSON with the same meaning, so only the canonical
  // check can refuse it.
  std::string spaced = plan;
  spaced.insert(spaced.find(':') + 1, " ");
  std::string extra_member = marker;
  // Position 1 is just after the opening brace. "a" sorts before "artifact_sha256", so the member
  // order stays canonical and the unknown member itself is what must be refused.
  extra_member.insert(1, R"("a":1,)");
  std::string extra_in_ref = plan;
  // The searched text "from":{ is 8 characters long, so the insertion lands just inside the nested
  // object. This shows that unknown members are refused there too, not only at the top level.
  extra_in_ref.insert(extra_in_ref.find(R"("from":{)") + 8, R"("a":1,)");
  EXPECT_FALSE(DecodeHandoffPlan(spaced));
  EXPECT_FALSE(DecodeHandoffPlan(plan + "\n"));
  EXPECT_FALSE(DecodeHandoffPlan(extra_in_ref));
  EXPECT_FALSE(DecodeReadyMarker(extra_member));
  EXPECT_FALSE(DecodeReadyMarker(""));
  // Two complete documents in a row are refused; the reader must not stop after the first.
  EXPECT_FALSE(DecodeReadyMarker(marker + marker));
}

}  // namespace plan_test
}  // namespace
}  // namespace agentx::update
