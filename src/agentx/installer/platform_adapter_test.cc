/*
 * Drives the Linux platform adapter against a recording backend and checks the conversion between
 * the native unit state and the signed snapshot form. The backend writes one text line per call,
 * so a whole migration sequence can be compared as an ordered list of names and arguments. The
 * adapter is built from a fixed binding with a fixed clock, which makes the captured time
 * comparable. The forwarding test feeds the snapshot from InspectLegacy back into RestoreLegacy,
 * so the backend must get back the state it first handed out. Refusals are checked by their exact
 * message.
 */
#include "agentx/installer/platform_adapter.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentx/installer/snapshot_test_util.h"

namespace agentx::installer {
namespace {
namespace platform_adapter_test {

using ::testing::ElementsAre;

// The native state is derived from the shared snapshot by NativeStateFromSnapshot, so the tests
// start from one that the conversion accepts. Each call returns a fresh copy that a test may
// change freely.
LinuxLegacyState State() {
  auto st = NativeStateFromSnapshot(test::Snapshot());
  EXPECT_TRUE(st);
  return *st;
}

// Keeps the argument strings in call order and succeeds everywhere but in Health. InspectLegacy
// hands out state, and RestoreLegacy stores what it receives in restored, so a test can compare
// the two after a full pass through the adapter.
class RecordingBackend : public LinuxPlatformBackend {
 public:
  std::vector<std::string> calls;
  LinuxLegacyState state = State();
  // Empty until RestoreLegacy runs, which also tells a refused restore from one that reached the
  // backend.
  std::optional<LinuxLegacyState> restored;

  base::Status CleanupCandidate(const base::Context&, const std::string& root) override {
    calls.push_back("CleanupCandidate " + root);
    return base::Ok();
  }
  base::Status Commit(const base::Context&, const std::string& s) override {
    calls.push_back("Commit " + s);
    return base::Ok();
  }
  // Fails on purpose: its text must come out of the adapter unaltered, which a successful result
  // could not show.
  base::Status Health(const base::Context&, const std::string& s) override {
    calls.push_back("Health " + s);
    return base::Fail(base::NewError("backend health"));
  }
  base::Result<LinuxLegacyState> InspectLegacy(const base::Context&, const std::string& s) override {
    calls.push_back("InspectLegacy " + s);
    return state;
  }
  base::Status InstallFiles(const base::Context&, const std::string& root, const control::ReleaseRef& r) override {
    calls.push_back("InstallFiles " + root + " " + r.version);
    return base::Ok();
  }
  base::Status InstallSupervisor(const base::Context&, const std::string& s, const std::string& b,
                                 const std::string& root) override {
    calls.push_back("InstallSupervisor " + s + " " + b + " " + root);
    return base::Ok();
  }
  base::Status LegacyHealth(const base::Context&, const std::string& s) override {
    calls.push_back("LegacyHealth " + s);
    return base::Ok();
  }
  base::Status RestoreLegacy(const base::Context&, const std::string& s, const LinuxLegacyState& st) override {
    calls.push_back("RestoreLegacy " + s);
    restored = st;
    return base::Ok();
  }
  // Of the credential only the generation goes into the log line, and the release is left out. A
  // wrong release passed here would not show up in the recorded calls.
  base::Status SwitchService(const base::Context&, const std::string& s, const std::string& b,
                             const control::ReleaseRef&, const ProvisionalCredential& c) override {
    calls.push_back("SwitchService " + s + " " + b + " " + std::to_string(c.generation));
    return base::Ok();
  }
};

// The values are positional and follow the declaration order of PlatformAdapterConfig, with the
// clock last. Reordering those fields would swap names here without a compile error, since the
// first four are all strings.
PlatformAdapterConfig Binding() {
  return {"svc.1", "agent", "agent-Bootstrap", "/srv/kvel/instances/x",
          [] { return base::FromUnixNanos(1781600000000000000); }};
}

// Each row alters one or two fields of a good binding. The accepted roots show that "/" and an
// uncleaned path with "//" and ".." pass, because only the leading slash and the lack of a NUL
// matter.
TEST(PlatformAdapterTest, BindingCheck) {
  struct Case {
    std::function<void(PlatformAdapterConfig&)> change;
    bool ok;
  };
  const Case cases[] = {
      {[](PlatformAdapterConfig&) {}, true},
      {[](PlatformAdapterConfig& c) { c.instance_root = "/"; }, true},
      {[](PlatformAdapterConfig& c) { c.instance_root = "/a//b/../c/"; }, true},
      {[](PlatformAdapterConfig& c) { c.bootstrap_service_name = "AGENT"; }, false},
      // Unicode simple folding: the Kelvin sign folds to k.
      {[](PlatformAdapterConfig& c) {
         c.service_name = "kvel";
         c.bootstrap_service_name = "\u212Avel";
       },
       false},
      {[](PlatformAdapterConfig& c) { c.bootstrap_service_name = " \t"; }, false},
      {[](PlatformAdapterConfig& c) { c.service_name = ""; }, false},
      {[](PlatformAdapterConfig& c) { c.instance_root = "srv"; }, false},
      {[](PlatformAdapterConfig& c) { c.instance_root = std::string("/a\0b", 4); }, false},
      {[](PlatformAdapterConfig& c) { c.service_id = std::string(129, 'a'); }, false},
      {[](PlatformAdapterConfig& c) { c.service_id = "svc 1"; }, false},
      {[](PlatformAdapterConfig& c) { c.service_id = "svc/1"; }, false},
  };
  for (const Case& c : cases) {
    // A new binding per row keeps one row's change from leaking into the next.
    PlatformAdapterConfig cfg = Binding();
    c.change(cfg);
    auto p = NewLinuxPlatformAdapter(cfg, std::make_shared<RecordingBackend>());
    EXPECT_EQ(bool(p), c.ok) << cfg.service_name << "/" << cfg.bootstrap_service_name << "/" << cfg.instance_root;
    if (!c.ok) {
      // The adapter reports its own wording here, not the "invalid platform adapter binding" that
      // ValidatePlatformAdapterConfig gives.
      EXPECT_EQ(p.error().Message(), "invalid Linux migration platform config");
    }
  }
  // A good binding does not help when there is no backend to forward to.
  EXPECT_FALSE(NewLinuxPlatformAdapter(Binding(), nullptr));
}

// Callers pass no service name or root: the expected lines show the adapter filling in "agent",
// "agent-Bootstrap" and the instance root from its binding.
TEST(PlatformAdapterTest, ForwardsWithTheBoundNames) {
  auto backend = std::make_shared<RecordingBackend>();
  auto p = *NewLinuxPlatformAdapter(Binding(), backend);
  const base::Context ctx;
  auto snap = p->InspectLegacy(ctx);
  // ASSERT, not EXPECT, because the snapshot is dereferenced from here on.
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_EQ(snap->service_id, "svc.1");
  EXPECT_EQ(snap->captured_at, durable::Timestamp::UTC(base::FromUnixNanos(1781600000000000000)));
  control::ReleaseRef rel;
  rel.version = "1.2.3";
  EXPECT_TRUE(p->InstallFiles(ctx, rel));
  EXPECT_TRUE(p->InstallSupervisor(ctx));
  EXPECT_TRUE(p->SwitchService(ctx, rel, {"agent-1", 4, "t"}));
  EXPECT_EQ(p->Health(ctx).error().Message(), "backend health");  // unchanged
  EXPECT_TRUE(p->Commit(ctx));
  EXPECT_TRUE(p->RestoreLegacy(ctx, *snap));
  EXPECT_TRUE(p->CleanupCandidate(ctx));
  EXPECT_TRUE(p->LegacyHealth(ctx));
  EXPECT_THAT(backend->calls,
              ElementsAre("InspectLegacy agent", "InstallFiles /srv/kvel/instances/x 1.2.3",
                          "InstallSupervisor agent agent-Bootstrap /srv/kvel/instances/x",
                          "SwitchService agent agent-Bootstrap 4", "Health agent", "Commit agent",
                          "RestoreLegacy agent", "CleanupCandidate /srv/kvel/instances/x", "LegacyHealth agent"));
  // The state went out as a snapshot and came back as a native state, so equality shows that
  // nothing was lost on the way.
  EXPECT_EQ(*backend->restored, backend->state);

  LegacySnapshot other = *snap;
  // Differs from "svc.1" in case only, so the service check is an exact comparison, unlike the
  // case-folding one between the two service names.
  other.service_id = "SVC.1";
  EXPECT_EQ(p->RestoreLegacy(ctx, other).error().Message(), "legacy snapshot service mismatch");
  other = *snap;
  // An absent list is refused, while an empty one is valid; see the stored empty lists in
  // StateConversion.
  other.arguments.reset();
  EXPECT_EQ(p->RestoreLegacy(ctx, other).error().Message(), "invalid legacy snapshot field: arguments");
  EXPECT_EQ(backend->calls.size(), 9u);  // neither reached the backend
}

TEST(PlatformAdapterTest, StateConversion) {
  const base::Time t = base::FromUnixNanos(1781600000000000000);
  LinuxLegacyState st = State();
  // An empty list that is present must survive the round trip as such and not turn into an absent
  // one.
  st.dependencies = std::vector<std::string>{};
  auto snap = SnapshotFromNativeState("svc.1", t, st);
  ASSERT_TRUE(snap);
  auto back = NativeStateFromSnapshot(*snap);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, st);
  EXPECT_TRUE(back->dependencies.has_value());

  // No arguments in the unit, no TLS files configured: a valid set-up whose
  // lists are stored empty.
  st.arguments.reset();
  st.tls_paths.reset();
  snap = SnapshotFromNativeState("svc.1", t, st);
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_EQ(snap->arguments, std::vector<std::string>{});
  EXPECT_EQ(snap->tls_paths, std::vector<std::string>{});

  st = State();
  // Unlike arguments and TLS paths, the resource list must hold at least one entry, so an empty
  // one is refused by field name.
  st.resource_security_list = std::vector<ResourceSecurity>{};
  EXPECT_EQ(SnapshotFromNativeState("svc.1", t, st).error().Message(),
            "invalid legacy snapshot field: resource_security");
  st = State();
  // The list itself is acceptable, but its one element is blank after trimming. That gives the
  // string message, which names no field.
  st.arguments = std::vector<std::string>{"  "};
  EXPECT_EQ(SnapshotFromNativeState("svc.1", t, st).error().Message(), "invalid legacy snapshot string");
}

}  // namespace platform_adapter_test
}  // namespace
}  // namespace agentx::installer
