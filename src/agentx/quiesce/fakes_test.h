// Scriptable barriers for the coordinator and lifecycle tests. Each records
// its calls in a shared log so tests can check the order of the drain.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agentx/quiesce/barriers.h"
#include "base/sync.h"

namespace agentx::quiesce::testing {

// Locked because tests call the barriers from several threads at once.
class CallLog {
 public:
  void Add(std::string s) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(s));
  }
  // Returns a copy, so the caller can read it while other threads keep adding.
  std::vector<std::string> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// A poller-like barrier: pause generations, claims that WaitIdle waits for.
class FakePoller : public PollerBarrier {
 public:
  FakePoller(std::string name, CallLog* log) : name_(std::move(name)), log_(log) {}

  // Checks the pause under the lock that BeginPause takes, so once a pause is in force the claim
  // count can only fall.
  bool BeginClaim() {
    std::lock_guard lk(mu_);
    if (paused_) return false;
    ++active_;
    cv_.notify_all();
    return true;
  }
  // Call once per successful BeginClaim: WaitIdle waits for a count of exactly 0.
  void EndClaim() {
    std::lock_guard lk(mu_);
    --active_;
    cv_.notify_all();
  }
  bool paused() const {
    std::lock_guard lk(mu_);
    return paused_;
  }
  uint64_t generation() const {
    std::lock_guard lk(mu_);
    return generation_;
  }
  // This setter and the next take no lock; call them before another thread uses the poller.
  void set_flush_error(std::optional<base::Error> e) { flush_err_ = std::move(e); }
  void set_journal_flushed(bool v) { journal_flushed_ = v; }

  // On success it returns with mu_ still held, until ReleaseGeneration. In between, the same
  // thread must not call a method that locks mu_, such as paused(). On failure the lock is already
  // dropped.
  base::Status AcquireGeneration(uint64_t g) override {
    mu_.lock();
    if (paused_ && generation_ == g) {
      log_->Add(name_ + ".Acquire");
      return base::Ok();
    }
    // Copied before unlocking, so the error shows the value that was compared.
    uint64_t cur = generation_;
    mu_.unlock();
    return base::Fail(base::Errorf("stale poller resume generation={} current={}", g, cur));
  }
  // Pausing a paused poller keeps its generation: the first pause gives 1, a repeat gives 1 again,
  // and a pause after a resume gives 2.
  uint64_t BeginPause(std::string_view) override {
    std::lock_guard lk(mu_);
    log_->Add(name_ + ".BeginPause");
    if (!paused_) {
      paused_ = true;
      ++generation_;
    }
    return generation_;
  }
  // Takes no lock itself; call it only between a successful AcquireGeneration and
  // ReleaseGeneration.
  void CommitGeneration() override {
    log_->Add(name_ + ".Commit");
    paused_ = false;
  }
  base::Status Flush(const base::Context&) override {
    // Logged ahead of the scripted error, so a failed flush appears in the log too.
    log_->Add(name_ + ".Flush");
    if (flush_err_) return base::Fail(*flush_err_);
    return base::Ok();
  }
  Snapshot QuiesceSnapshot() override {
    std::lock_guard lk(mu_);
    Snapshot s;
    s.poll_claims = active_;
    s.journal_flushed = journal_flushed_;
    return s;
  }
  // Logs before unlocking, so the entry comes ahead of those of a thread waiting for the lock.
  void ReleaseGeneration() override {
    log_->Add(name_ + ".Release");
    mu_.unlock();
  }
  // Logs an Acquire but no Commit or Release, as it unlocks directly. Tests comparing later calls
  // should take their log position after it.
  base::Status ResumeGeneration(uint64_t g) override {
    if (auto st = AcquireGeneration(g); !st) return st;
    paused_ = false;
    mu_.unlock();
    return base::Ok();
  }
  base::Status WaitIdle(const base::Context& ctx, uint64_t g) override {
    std::unique_lock lk(mu_);
    log_->Add(name_ + ".WaitIdle");
    // The predicate also accepts a pause that was lifted or replaced. The check below turns that
    // into an error, ahead of any context error.
    bool ok = base::WaitWithContext(lk, cv_, ctx, [&] { return !paused_ || generation_ != g || active_ == 0; });
    if (!paused_ || generation_ != g) return base::Fail(base::NewError("poller pause generation 불일치"));
    if (!ok) return base::Fail(*ctx.Err());
    return base::Ok();
  }

 private:
  const std::string name_;
  CallLog* log_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool paused_ = false;
  uint64_t generation_ = 0;
  int64_t active_ = 0;
  std::optional<base::Error> flush_err_;
  bool journal_flushed_ = true;
};

// A gateway whose sessions are opened by the test (Connect) and whose drain
// steps can be made to fail by name.
class FakeGateway : public GatewayBarrier {
 public:
  explicit FakeGateway(CallLog* log) : log_(log) {}

  // A new connected session.
  void Connect() {
    // The first session is generation 1, and each further call adds one, even if the last session
    // was not closed.
    std::lock_guard lk(mu_);
    ++stream_generation_;
    connected_ = true;
    closed_ = false;
  }
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // The name is the bare method name, without "gw.". The failure stays set for later calls, and a
  // second call for the same step replaces the error.
  void FailStep(const std::string& step, base::Error e) {
    std::lock_guard lk(mu_);
    fail_.insert_or_assign(step, std::move(e));
  }
  void set_cursor_flushed(bool v) { cursor_flushed_ = v; }

  base::Status AcquireReadyGeneration(uint64_t drained) override {
    // ready_mu_ stays held on success until ReleaseReadyGeneration, while mu_ covers only the
    // check, so closed() and StreamGeneration() remain callable in between. The session must be
    // strictly newer: after draining 1 it takes 2.
    ready_mu_.lock();
    std::lock_guard lk(mu_);
    if (!(connected_ && !closed_ && stream_generation_ > drained)) {
      ready_mu_.unlock();
      return base::Fail(base::NewError("fresh Gateway/report-worker readiness 없음"));
    }
    log_->Add("gw.AcquireReady");
    return base::Ok();
  }
  base::Status CloseAndJoin(const base::Context&) override {
    log_->Add("gw.CloseAndJoin");
    std::lock_guard lk(mu_);
    // The state changes before the scripted result is looked up, so the session counts as closed
    // even when this step fails.
    closed_ = true;
    connected_ = false;
    return Step("CloseAndJoin");
  }
  uint64_t CloseReportReceiveGate() override {
    log_->Add("gw.CloseReportGate");
    return 7;
  }
  uint64_t CloseSendAdmission() override {
    log_->Add("gw.CloseSendAdmission");
    return 5;
  }
  base::Status DrainBeforeGate(const base::Context&, uint64_t) override {
    log_->Add("gw.DrainBeforeGate");
    std::lock_guard lk(mu_);
    return Step("DrainBeforeGate");
  }
  base::Status DrainOutbound(const base::Context&, uint64_t) override {
    log_->Add("gw.DrainOutbound");
    std::lock_guard lk(mu_);
    return Step("DrainOutbound");
  }
  base::Status Flush(const base::Context&) override {
    log_->Add("gw.Flush");
    std::lock_guard lk(mu_);
    return Step("Flush");
  }
  Snapshot QuiesceSnapshot() override {
    std::lock_guard lk(mu_);
    Snapshot s;
    // Both flags follow closed_, so a single CloseAndJoin satisfies the two conditions.
    s.stream_closed = closed_;
    s.workers_joined = closed_;
    s.cursor_flushed = cursor_flushed_;
    return s;
  }
  void ReleaseReadyGeneration() override {
    log_->Add("gw.ReleaseReady");
    ready_mu_.unlock();
  }
  uint64_t StreamGeneration() override {
    std::lock_guard lk(mu_);
    return stream_generation_;
  }

  // What a gateway client's fresh-session waiter does.
  base::Status WaitFreshReady(const base::Context& ctx, uint64_t drained) {
    for (;;) {
      {
        // Locked only for the check, so Connect can get in between two polls.
        std::lock_guard lk(mu_);
        if (connected_ && !closed_ && stream_generation_ > drained) return base::Ok();
      }
      if (ctx.WaitFor(std::chrono::milliseconds(2))) return base::Fail(*ctx.Err());
    }
  }

 private:
  // The caller must hold mu_, which guards fail_.
  base::Status Step(const std::string& name) {
    auto it = fail_.find(name);
    if (it == fail_.end()) return base::Ok();
    return base::Fail(it->second);
  }

  CallLog* log_;
  mutable std::mutex mu_;
  std::mutex ready_mu_;
  uint64_t stream_generation_ = 0;
  bool connected_ = false;
  bool closed_ = true;
  bool cursor_flushed_ = true;
  std::map<std::string, base::Error> fail_;
};

// The public fields are not locked; set them before the quiesce starts.
class FakeTracker : public MutationTracker {
 public:
  explicit FakeTracker(CallLog* log) : log_(log) {}
  int64_t in_flight = 0, txs = 0;
  std::optional<base::Error> invariant;
  base::Status WaitWritesIdle(const base::Context& ctx) override {
    log_->Add("db.WaitWritesIdle");
    if (invariant) return base::Fail(*invariant);
    // Nothing here signals a change of the counts, so a nonzero count waits for the context to end
    // and then fails.
    if (in_flight || txs) {
      ctx.Wait();
      return base::Fail(*ctx.Err());
    }
    return base::Ok();
  }
  std::optional<base::Error> WriteInvariantError() override { return invariant; }
  std::pair<int64_t, int64_t> WriteSnapshot() override { return {in_flight, txs}; }

 private:
  CallLog* log_;
};

}  // namespace agentx::quiesce::testing
