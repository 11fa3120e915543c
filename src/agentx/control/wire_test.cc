/*
 * Tests the control messages exchanged with the server: their shape rules, the exact error texts
 * of their Validate functions, and their JSON and header forms. Most cases take a valid record
 * from test_records.h, change a field or a few, and compare the resulting text, so a failure
 * points at one rule. The texts and the order in which checks run are part of what is tested: when
 * several things are wrong, the tests fix which message is returned. Encoding and decoding are
 * checked against literal JSON, since a round trip alone would not notice a changed member order,
 * name or escape.
 */
#include "agentx/control/wire.h"

#include <gtest/gtest.h>

#include <functional>

#include "agentx/control/test_records.h"
#include "agentx/control/validate.h"
#include "base/text.h"

namespace agentx::control {
namespace {
namespace wire_test {

using namespace testing;  // NOLINT

// Gives "" for success and the message otherwise, so a single EXPECT_EQ can demand either success
// or one exact text.
std::string ErrText(const base::Status& st) { return st ? "" : st.error().Message(); }

// Decodes into a fresh R and keeps only the error text, dropping the record. A body that decodes
// after all gives "", which differs from each non-empty expected text and so fails the case.
template <typename R>
std::string DecodeError(const std::string& body) {
  R r;
  return ErrText(Decode(body, r));
}

// Tests the small text rules that the record checks rely on, mostly as pairs on both sides of a
// limit.
TEST(Rules, ShapesAndBoundedText) {
  // Colons are allowed inside an identifier, which lets compound idempotency keys such as this one
  // pass.
  EXPECT_TRUE(IsIdentifier("renew:7:2:1000000000"));
  EXPECT_FALSE(IsIdentifier("has space"));
  // The length limit includes 128: the 129-character text fails, and the next line passes with one
  // character fewer.
  EXPECT_FALSE(IsIdentifier(std::string(129, 'a')));
  EXPECT_TRUE(IsIdentifier(std::string(128, 'a')));
  EXPECT_TRUE(IsVersion("0.10.3"));
  // Each entry breaks the three-number form in its own way: a leading zero, too few parts, too
  // many parts, an empty part, a trailing newline and a prefix. The newline case guards against a
  // matcher that accepts a line end before the end of the text.
  for (const char* bad : {"01.2.3", "1.2", "1.2.3.4", "1..3", "1.2.3\n", "v1.2.3"}) EXPECT_FALSE(IsVersion(bad)) << bad;
  // Digests are lower-case hex only; the right length in upper case is not enough.
  EXPECT_FALSE(IsDigest(Hex64('A')));
  // UTF-16 counting: a character outside the basic plane takes two units.
  EXPECT_EQ(UTF16Length("\xF0\x9F\x98\x80"), 2u);
  EXPECT_EQ(UTF16Length("\xED\xA0\x80"), 3u);  // three invalid bytes, one U+FFFD each
  // The last argument says whether text is required: the same empty string passes with false and
  // fails with true.
  EXPECT_TRUE(CanonicalBoundedText("", 10, false));
  EXPECT_FALSE(CanonicalBoundedText("", 10, true));
  EXPECT_FALSE(CanonicalBoundedText("a\xC2\xA0", 10, true));  // trailing no-break space
}

// Checks a release reference one edit at a time. All refusals share one text, so the case name is
// what tells a reader which rule failed.
TEST(ReleaseRefValidate, StateRangeAndDigests) {
  EXPECT_TRUE(ValidRelease().Validate());
  struct Case {
    const char* name;
    std::function<void(ReleaseRef&)> edit;
    bool ok;
  };
  // The state range includes both ends: 3 to 3 is a valid range of one version, 3 to 2 is not. The
  // "banana" and "nightly" rows must pass: this check leaves the shape of a version and the set of
  // channels alone, so tightening it here would refuse references that are accepted today.
  const Case cases[] = {
      {"read range of one", [](ReleaseRef& r) { r.state_read_min = 3, r.state_read_max = 3; }, true},
      {"max below min", [](ReleaseRef& r) { r.state_read_min = 3, r.state_read_max = 2; }, false},
      {"no signing key", [](ReleaseRef& r) { r.signing_key_id.clear(); }, false},
      {"upper-case digest", [](ReleaseRef& r) { r.child_digest = Hex64('A'); }, false},
      {"zero write version", [](ReleaseRef& r) { r.state_write_version = 0; }, false},
      {"version not checked for shape", [](ReleaseRef& r) { r.version = "banana"; }, true},
      {"channel not checked against the set", [](ReleaseRef& r) { r.channel = "nightly"; }, true},
      {"empty arch", [](ReleaseRef& r) { r.arch.clear(); }, false},
  };
  for (const auto& c : cases) {
    // Starts from a new valid record for each case, so an edit cannot leak into the next one.
    ReleaseRef r = ValidRelease();
    c.edit(r);
    EXPECT_EQ(ErrText(r.Validate()), c.ok ? "" : "invalid release reference") << c.name;
  }
}

// Checks a claim against the agent it is handed to, then its lease times and owner, and last the
// error of a nested release.
TEST(ClaimValidate, LeaseTimesAgentAndNestedReleases) {
  EXPECT_TRUE(ValidClaim().Validate("agent-1"));
  // The record is the one that passed for "agent-1"; only the agent given to Validate differs, so
  // a claim meant for one agent is refused by another.
  EXPECT_EQ(ErrText(ValidClaim().Validate("agent-2")), "invalid claim");

  Claim same = ValidClaim();
  // The expiry must be strictly later than the issue time; a lease of zero length is refused.
  same.lease.lease_expires_at = same.lease.lease_issued_at;
  EXPECT_EQ(ErrText(same.Validate("agent-1")), "invalid claim");

  Claim no_issue = ValidClaim();
  // A default WireTime means that no issue time was given. It is refused although the expiry keeps
  // its valid value.
  no_issue.lease.lease_issued_at = WireTime{};
  EXPECT_EQ(ErrText(no_issue.Validate("agent-1")), "invalid claim");

  Claim supervisor = ValidClaim();
  // Being a known actor name is not enough here: a claim whose lease is owned by "supervisor" is
  // refused.
  supervisor.lease.lease_owner = "supervisor";
  EXPECT_EQ(ErrText(supervisor.Validate("agent-1")), "invalid claim");

  // The claim's own checks pass; the target's reference does not.
  Claim target = ValidClaim();
  // The nested reference reports its own text, which is passed on unchanged and not replaced by
  // "invalid claim".
  target.target.signing_key_id.clear();
  EXPECT_EQ(ErrText(target.Validate("agent-1")), "invalid release reference");
}

// Covers the smaller requests and reports. Some wrap the failure of an inner lease reference in
// their own text and others pass it through, so the expected messages differ on purpose.
TEST(RequestValidate, ReportsAndRefs) {
  EXPECT_TRUE(ValidClaimRequest().Validate());
  ClaimRequest cr = ValidClaimRequest();
  // A claim request for two commands is refused.
  cr.limit = 2;
  EXPECT_EQ(ErrText(cr.Validate()), "invalid claim request");

  PhaseReport p = ValidPhaseReport();
  EXPECT_TRUE(ValidatePhaseReport(p));
  p.release_digest = "short";  // a bad lease reference still reads as a bad report
  EXPECT_EQ(ErrText(ValidatePhaseReport(p)), "invalid phase report");

  TerminalReport t = ValidTerminalReport();
  EXPECT_TRUE(ValidateTerminalReport(t, "result"));
  // The second argument is checked along with the report: the same record passes as "result" and
  // fails as "progress".
  EXPECT_EQ(ErrText(ValidateTerminalReport(t, "progress")), "invalid terminal report");
  t.terminal_payload_hash.clear();
  EXPECT_EQ(ErrText(ValidateTerminalReport(t, "reconcile")), "invalid terminal report");

  HandoffRequest h = ValidHandoffRequest();
  EXPECT_TRUE(ValidateHandoffRequest(h));
  // Lease epochs start above zero, so an epoch left at zero makes the request invalid.
  h.lease_epoch = 0;
  EXPECT_EQ(ErrText(ValidateHandoffRequest(h)), "invalid handoff request");

  HandoffRef ref{ValidLeaseRef(), "handoff-7", "fence-2"};
  EXPECT_TRUE(ref.Validate());
  // The fence id stays empty for the next check too. Once the lease id is cleared as well, both
  // parts are wrong, and the changed message shows that the lease reference is reported ahead of
  // the handoff members.
  ref.proposed_execution_fence_id.clear();
  EXPECT_EQ(ErrText(ref.Validate()), "invalid handoff request");
  ref.lease.lease_id.clear();  // the reference's own text wins
  EXPECT_EQ(ErrText(ref.Validate()), "invalid lease reference");

  // The lease reference is valid; the space in the key is what makes it fail, and the text names
  // the key rather than the lease.
  EXPECT_EQ(ErrText(ValidateLeaseRenew(ValidLeaseRef(), "renew 7")), "invalid lease renew idempotency key");
  CredentialAckRequest ack{"child", "next", 1};
  EXPECT_TRUE(ack.Validate());
  // "next" was accepted just above; a slot name outside the known ones is refused.
  ack.token_slot = "old";
  EXPECT_EQ(ErrText(ack.Validate()), "invalid credential ACK request");
}

// A heartbeat is checked in groups, each with its own text, and the first failing group decides
// the answer. Moving a group inside Validate therefore changes which message a record with several
// faults gets.
TEST(HeartbeatValidate, FirstFailingGroupDecides) {
  EXPECT_TRUE(ValidHeartbeat().Validate());
  struct Case {
    const char* name;
    std::function<void(RuntimeHeartbeatRequest&)> edit;
    const char* want;
  };
  // The status rows fix a length of 1 to 24 UTF-16 units. 23 letters plus one character outside
  // the basic plane are 24 characters but 23 + 2 = 25 units, so they fail. The last error may be
  // empty, while the status may not. A previous release needs its id and digest together: the id
  // alone fails and the pair passes.
  const Case cases[] = {
      {"bad schema and bad channel", [](auto& h) { h.schema = "x", h.channel = "nightly"; },
       "invalid runtime heartbeat identity"},
      {"ack generation differs", [](auto& h) { h.credential_ack.generation = 3; },
       "invalid runtime heartbeat identity"},
      {"version with a v", [](auto& h) { h.version = "v1.2.3"; }, "invalid runtime heartbeat identity"},
      {"previous id alone, all later groups broken",
       [](auto& h) {
         // The missing digest already breaks the previous-release group. The edits below break
         // groups that come later, and none of their texts may appear.
         h.previous_release_id = 5;
         h.active_command_id = -1;
         h.channel = "nightly";
         h.os = "plan9";
         h.service_status = "";
         h.update_state = "x";
       },
       "invalid runtime heartbeat previous release"},
      {"negative active command", [](auto& h) { h.active_command_id = -1; },
       "invalid runtime heartbeat active command"},
      {"channel", [](auto& h) { h.channel = "nightly"; }, "invalid runtime heartbeat channel"},
      {"arch", [](auto& h) { h.arch = "arm64"; }, "invalid runtime heartbeat platform"},
      {"status 24 units", [](auto& h) { h.service_status = std::string(24, 's'); }, ""},
      {"status 25 units", [](auto& h) { h.service_status = std::string(25, 's'); }, "invalid runtime heartbeat status"},
      {"status 23 units plus one astral char (2 units)",
       [](auto& h) { h.service_status = std::string(23, 's') + "\xF0\x9F\x98\x80"; },
       "invalid runtime heartbeat status"},
      {"status empty", [](auto& h) { h.service_status = ""; }, "invalid runtime heartbeat status"},
      {"status trailing blank", [](auto& h) { h.service_status = "ok "; }, "invalid runtime heartbeat status"},
      {"last error empty", [](auto& h) { h.last_error = ""; }, ""},
      {"last error too long", [](auto& h) { h.last_error = std::string(2001, 'e'); },
       "invalid runtime heartbeat status"},
      {"journal count negative", [](auto& h) { h.journal_pending_count = -1; },
       "invalid runtime heartbeat journal count"},
      {"update state", [](auto& h) { h.update_state = "busy"; }, "invalid runtime heartbeat update state"},
      {"previous release both present",
       [](auto& h) { h.previous_release_id = 5, h.previous_release_digest = Hex64('1'); }, ""},
  };
  for (const auto& c : cases) {
    RuntimeHeartbeatRequest h = ValidHeartbeat();
    c.edit(h);
    EXPECT_EQ(ErrText(h.Validate()), c.want) << c.name;
  }
}

// An acknowledgement is valid only in relation to the heartbeat it answers, so Validate takes the
// request and compares actor and channel with it.
TEST(HeartbeatAck, BindingAndLatestRelease) {
  const RuntimeHeartbeatRequest child = ValidHeartbeat();
  RuntimeHeartbeatRequest supervisor = ValidHeartbeat();
  supervisor.actor = "supervisor";
  // SIZE stands unquoted, so the text becomes JSON only after with_size has filled it in. The
  // unknown member at the end shows that members the record does not know are skipped while
  // decoding.
  const std::string latest = R"({"id":3,"version":"1.3.0","channel":"stable","os":"linux","arch":"amd64","sha256":")" +
                             Hex64('9') +
                             R"(","size_bytes":SIZE,"approved_at":"2026-01-02T00:00:00Z","unknown_member":[1,2]})";
  // Works on a copy, so the template can be used again. The search is case-sensitive and so passes
  // over "size_bytes"; the 4 is the length of "SIZE".
  auto with_size = [&](const std::string& size) {
    std::string s = latest;
    s.replace(s.find("SIZE"), 4, size);
    return s;
  };
  struct Case {
    const char* name;
    std::string body;
    const RuntimeHeartbeatRequest* req;
    const char* want;
  };
  // 9007199254740991 is 2^53 - 1, the largest count for which a double still tells neighbouring
  // integers apart; one more is refused. The eligible flag is accepted for the child and refused
  // for the supervisor. A null size counts as not given and passes, while -1 has a text of its
  // own.
  const Case cases[] = {
      {"empty answer", "{}", &child, "runtime heartbeat ACK binding mismatch"},
      {"child may be eligible", R"({"ok":true,"actor":"child","rollout_eligible":true})", &child, ""},
      {"supervisor never eligible", R"({"ok":true,"actor":"supervisor","rollout_eligible":true})", &supervisor,
       "runtime heartbeat ACK binding mismatch"},
      {"other actor", R"({"ok":true,"actor":"supervisor"})", &child, "runtime heartbeat ACK binding mismatch"},
      {"pending at the safe limit", R"({"ok":true,"actor":"child","pending_commands":9007199254740991})", &child, ""},
      {"pending past the safe limit", R"({"ok":true,"actor":"child","pending_commands":9007199254740992})", &child,
       "runtime heartbeat ACK binding mismatch"},
      {"latest with null size", R"({"ok":true,"actor":"child","latest_release":)" + with_size("null") + "}", &child,
       ""},
      {"latest with negative size", R"({"ok":true,"actor":"child","latest_release":)" + with_size("-1") + "}", &child,
       "invalid runtime heartbeat latest release size"},
  };
  for (const auto& c : cases) {
    RuntimeHeartbeatAck ack;
    // Each body must decode, even "{}"; the refusals have to come from Validate. An assert is used
    // because checking a record that was not filled would say nothing.
    ASSERT_TRUE(Decode(c.body, ack)) << c.name;
    EXPECT_EQ(ErrText(ack.Validate(*c.req)), c.want) << c.name;
  }
  RuntimeHeartbeatRequest pilot = ValidHeartbeat();
  // The release in the body is for "stable". Only the channel of the heartbeat is changed and the
  // size is valid, so the mismatch of channels is what gets reported.
  pilot.channel = "pilot";
  RuntimeHeartbeatAck ack;
  ASSERT_TRUE(Decode(R"({"ok":true,"actor":"child","latest_release":)" + with_size("10") + "}", ack));
  EXPECT_EQ(ErrText(ack.Validate(pilot)), "invalid runtime heartbeat latest release");
}

// Compares encoded requests with literal text, because the order of members and the choice between
// leaving one out and writing null are part of the format.
TEST(WireForm, RequestsKeepMemberOrderAndOmissions) {
  LeaseRenewRequest r = LeaseRenewRequest::From(ValidLeaseRef(), "renew:7:1");
  // The lease reference is flattened: its members stand beside the idempotency key and not in an
  // object of their own.
  EXPECT_EQ(*Encode(r), R"({"actor":"child","credential_generation":2,"lease_id":"lease-1","lease_epoch":1,)"
                        R"("release_id":12,"release_digest":")" +
                            Hex64('f') + R"(","idempotency_key":"renew:7:1"})");

  // Empty optional members are left out, a present false is written.
  RuntimeHeartbeatRequest h = ValidHeartbeat();
  // An optional false differs from an unset one: gateway_ok must be written, while customer_db_ok,
  // left unset, must not appear.
  h.gateway_ok = false;
  const std::string text = *Encode(h);
  EXPECT_NE(text.find(R"("gateway_ok":false)"), std::string::npos);
  for (const char* absent : {"customer_db_ok", "previous_release_id", "last_poll_at", "last_error", "capabilities"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
  RuntimeHeartbeatRequest back;
  ASSERT_TRUE(Decode(text, back));
  // Members left out of the text must read back as the same empty values, or the two records would
  // differ.
  EXPECT_EQ(back, h);

  PhaseReport p = ValidPhaseReport();
  // Evidence that was never set is written as null, unlike the optional heartbeat members, which
  // are left out.
  EXPECT_NE(Encode(p)->find(R"("evidence":null)"), std::string::npos);
  p.evidence = nlohmann::ordered_json::parse(R"({"z":1,"a":{"y":true,"b":"<"}})");
  EXPECT_NE(Encode(p)->find(R"("evidence":{"a":{"b":"\u003c","y":true},"z":1})"), std::string::npos);
}

// Decoding accepts unknown members and nulls but refuses wrong types; whether the values make
// sense is left to Validate.
TEST(WireForm, AnswersDecodeLeniently) {
  Claim c = ValidClaim();
  c.payload = nlohmann::ordered_json::parse(R"({"k":"v"})");
  auto text = Encode(c);
  ASSERT_TRUE(text);
  Claim back;
  ASSERT_TRUE(Decode(*text, back));
  EXPECT_TRUE(back.Validate("agent-1"));
  EXPECT_EQ(back.payload["k"], "v");
  // The deadline was unset before encoding and must stay unset, not turn into a zero time.
  EXPECT_FALSE(back.execution_deadline.has_value());

  Lease l;
  // Null reads as the empty value of the member: "" for text and the zero time for a time. The
  // unknown member is skipped with all that is nested in it.
  ASSERT_TRUE(Decode(R"({"lease_owner":null,"lease_id":"x","extra":{"deep":[1]},"lease_issued_at":null})", l));
  EXPECT_EQ(l.lease_owner, "");
  EXPECT_EQ(l.lease_id, "x");
  EXPECT_TRUE(l.lease_issued_at.IsZero());

  // A time keeps how it was written.
  ASSERT_TRUE(
      Decode(R"({"lease_issued_at":"2026-01-02T12:00:00+00:00","lease_expires_at":"2026-01-02T12:00:00.5Z"})", l));
  // "+00:00" and "Z" name the same instant, so the record needs this flag to write the first form
  // back as it came. The half second of the other time is likewise neither padded nor dropped.
  EXPECT_FALSE(l.lease_issued_at.zulu);
  EXPECT_EQ(FormatWireTime(l.lease_issued_at), "2026-01-02T12:00:00+00:00");
  EXPECT_EQ(FormatWireTime(l.lease_expires_at), "2026-01-02T12:00:00.5Z");

  HandoffReceipt rc;
  // Numbers are not converted: a quoted integer and a fraction both fail for an integer member,
  // and so does a document that is not an object.
  EXPECT_FALSE(Decode(R"({"lease_epoch":"2"})", rc));
  EXPECT_FALSE(Decode(R"({"lease_epoch":1.5})", rc));
  EXPECT_FALSE(Decode("[1]", rc));
  CredentialAck ack;
  ASSERT_TRUE(Decode(R"({"ok":true,"actor":"child","tokenSlot":"next","token_slot":"current"})", ack));
  // Both spellings are present with different values, and "tokenSlot" wins although "token_slot"
  // comes later in the text.
  EXPECT_EQ(ack.token_slot, "next");
}

// Decode errors keep Go's texts: the struct path of a nested member, the
// slice type of a list, and with several bad members the first in wire order.
TEST(WireForm, DecodeErrorsNameTheFirstBadMemberInWireOrder) {
  struct Case {
    const char* name;
    // Filled while the table is built, because each row decodes into a different type, which a
    // loop over the rows could not choose.
    std::string got;
    std::string want;
  };
  // The expected path depends on the nesting. A bad member of target or credential_ack is named
  // from the outermost struct, while one inside latest_release or a list of claims is named from
  // its own struct, without index or outer name. In the row with payload and attempt, payload
  // stands first in the text and yet attempt is reported. In the list row the first two claims are
  // good, so the error comes from the third.
  const Case cases[] = {
      {"nested release", DecodeError<Claim>(R"({"target":{"release_id":"12"}})"),
       "json: cannot unmarshal string into Go struct field Claim.target.release_id of type int64"},
      {"nested of the wrong kind", DecodeError<Claim>(R"({"lease":[]})"),
       "json: cannot unmarshal array into Go value of type control.Lease"},
      {"later member written first in the text", DecodeError<Claim>(R"({"payload":1,"attempt":true})"),
       "json: cannot unmarshal bool into Go struct field Claim.attempt of type int64"},
      {"document kind", DecodeError<Claim>("[1]"), "json: cannot unmarshal array into Go value of type control.Claim"},
      {"time", DecodeError<Claim>(R"({"execution_deadline":5})"), "Time.UnmarshalJSON: input is not a JSON string"},
      {"credential ack member", DecodeError<RuntimeHeartbeatRequest>(R"({"credential_ack":{"generation":1.5}})"),
       "json: cannot unmarshal number 1.5 into Go struct field RuntimeHeartbeatRequest.credential_ack.generation of "
       "type int64"},
      {"capability value", DecodeError<RuntimeHeartbeatRequest>(R"({"capabilities":{"a":1}})"),
       "json: cannot unmarshal number 1 into Go struct field RuntimeHeartbeatRequest.capabilities of type bool"},
      {"latest release member", DecodeError<RuntimeHeartbeatAck>(R"({"latest_release":{"size_bytes":"10"}})"),
       "json: cannot unmarshal string into Go struct field RuntimeLatestRelease.size_bytes of type int64"},
      {"claims not a list", DecodeError<ClaimResponse>(R"({"ok":true,"commands":{}})"),
       "json: cannot unmarshal object into Go struct field ClaimResponse.commands of type []control.Claim"},
      {"claim in a list",
       DecodeError<ClaimResponse>(R"({"commands":[{"id":1},{"id":-1,"state_read_min":1},{"id":"x"}]})"),
       "json: cannot unmarshal string into Go struct field Claim.id of type int64"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // A null member held by pointer stays absent; an empty object reads as
  // Go's zero values, not the request's defaults.
  RuntimeHeartbeatAck ack;
  ASSERT_TRUE(Decode(R"({"ok":true,"latest_release":null})", ack));
  EXPECT_FALSE(ack.latest_release.has_value());
  ClaimRequest req;
  ASSERT_TRUE(Decode("{}", req));
  EXPECT_EQ(req.limit, 0);
  EXPECT_EQ(req.actor, "");
}

// Setting lease headers on a list that already holds one of them must replace it, not add a second
// value.
TEST(LeaseHeaders, SetReplacesEarlierValues) {
  // The name is in lower case on purpose: header names compare without regard to case, so "99" has
  // to go. "Other" must survive.
  HeaderList h{{"x-command-id", "99"}, {"Other", "1"}};
  HandoffRef ref{ValidLeaseRef(), "handoff-7", "fence-2"};
  ref.SetHeaders(h);
  int command_ids = 0;
  for (const auto& [k, v] : h) {
    // Counts with the same case-blind comparison, since a list of pairs could hold both spellings
    // at once.
    if (base::EqualFold(k, "X-Command-Id")) {
      ++command_ids;
      EXPECT_EQ(v, "7");
    }
  }
  EXPECT_EQ(command_ids, 1);
  // A stale entry left behind would make this 11.
  EXPECT_EQ(h.size(), 10u);  // Other + 7 lease headers + key + fence
}

}  // namespace wire_test
}  // namespace
}  // namespace agentx::control
