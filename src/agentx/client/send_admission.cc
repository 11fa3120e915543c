/*
 * Tracks each send from admission to outcome. Admit registers a slot under its source_seq; the
 * write callbacks move it along, and an acknowledgement, a failure, a deadline or the end of a
 * context finishes it, the first of these winning. Admission methods pick slots under mu_ and
 * finish them after releasing it, since finishing runs handlers. The sender calls Leave once per
 * admitted slot, and Drain waits for those calls after Close. Watch and WaitForWaits let a
 * deadline checker sleep until a slot needs it.
 */
#include "agentx/client/send_admission.h"

#include <utility>

#include "base/sync.h"

namespace agentx::client {

using base::Error;
using base::Status;

SendSlot::SendSlot(uint64_t generation, Limits limits)
    : generation_(generation),
      limits_(limits),
      deadline_(limits_.clock->Now() + std::chrono::duration_cast<base::Clock::duration>(limits_.write_timeout)) {}

// Returns true only when the write itself ran out of time. With a write limit of 10 s and an
// answer limit of 30 s, a slot admitted at 0 and still unwritten times out at 10 and returns true;
// written at 4, it times out at 34 and returns false.
bool SendSlot::CheckDeadline(TimePoint now) {
  bool stuck = false;
  {
    std::lock_guard lk(mu_);
    if (end_ != End::kNone || now < deadline_) return false;
    stuck = !written_;
    end_ = stuck ? End::kWriteTimedOut : End::kAckTimedOut;
    ended_.store(true, std::memory_order_release);
  }
  Ended();
  return stuck;
}

std::optional<TimePoint> SendSlot::PendingDeadline() {
  std::lock_guard lk(mu_);
  if (end_ != End::kNone) return std::nullopt;
  return deadline_;
}

// False means that the slot has ended and its write must not begin. Check and mark share one lock,
// so a slot that ended first is not marked as started.
bool SendSlot::OnWriteStarting() {
  std::lock_guard lk(mu_);
  if (end_ != End::kNone) return false;
  started_ = true;
  return true;
}

bool SendSlot::WriteStarted() {
  std::lock_guard lk(mu_);
  return started_;
}

// A result that arrives after the slot has ended changes nothing. The frame-left handler runs
// under mu_ here, so it must not call back into the slot.
void SendSlot::OnWritten(bool ok) {
  const TimePoint now = limits_.clock->Now();
  {
    std::unique_lock lk(mu_);
    if (end_ != End::kNone) return;
    if (ok) {
      written_ = true;
      const TimePoint answer_by = now + std::chrono::duration_cast<base::Clock::duration>(limits_.ack_timeout);
      const bool earlier = answer_by < deadline_;
      deadline_ = answer_by;
      // Under the lock: the outcome, which may come at once from another
      // thread, must not be delivered before this has returned.
      if (on_left_) std::exchange(on_left_, nullptr)();
      lk.unlock();
      // Only an answer limit shorter than the write limit moves a deadline
      // up; the usual equal limits never get here.
      if (earlier && owner_ != nullptr) owner_->DeadlineSet(answer_by);
      return;
    }
    end_ = End::kWriteFailed;
    ended_.store(true, std::memory_order_release);
  }
  Ended();
}

void SendSlot::OnDropped() {
  {
    std::lock_guard lk(mu_);
    if (end_ != End::kNone) return;
    end_ = End::kWriteFailed;
    ended_.store(true, std::memory_order_release);
  }
  Ended();
}

// Each outcome wakes the sender after the unlock, so that it does not run
// straight into the lock still held here.
void SendSlot::Deliver(const kvel::v1::SendResponse& ack) {
  {
    std::lock_guard lk(mu_);
    if (end_ != End::kNone) return;
    ack_ = ack;
    end_ = End::kAck;
    ended_.store(true, std::memory_order_release);
  }
  Ended();
}

void SendSlot::Fail(const Error& cause) {
  {
    std::lock_guard lk(mu_);
    if (end_ != End::kNone) return;
    error_ = cause;
    end_ = End::kFailed;
    ended_.store(true, std::memory_order_release);
  }
  Ended();
}

void SendSlot::ContextEnded() {
  {
    std::lock_guard lk(mu_);
    if (end_ != End::kNone) return;
    end_ = End::kContextEnded;
    ended_.store(true, std::memory_order_release);
  }
  Ended();
}

// Runs after end_ is set and mu_ released. Swapping the handlers out makes each run at most once,
// the frame-left one first, even if the frame never left. With an end handler cv_ is not notified,
// so follow a slot through either OnEnd or Wait, not both.
void SendSlot::Ended() {
  std::function<void(End)> on_end;
  std::function<void()> on_left;
  End end = End::kNone;
  {
    std::lock_guard lk(mu_);
    on_end.swap(on_end_);
    on_left.swap(on_left_);
    end = end_;
  }
  if (on_left) on_left();
  if (on_end) {
    on_end(end);
    return;
  }
  cv_.notify_one();
}

// For a slot that has already ended the handler runs at once on the caller's thread. end_ is set
// under the same lock, so no outcome can fall between the check and the registration.
void SendSlot::OnEnd(std::function<void(End)> on_end) {
  End end = End::kNone;
  {
    std::lock_guard lk(mu_);
    if (end_ == End::kNone) {
      on_end_ = std::move(on_end);
      return;
    }
    end = end_;
  }
  on_end(end);
}

void SendSlot::OnFrameLeft(std::function<void()> on_left) {
  {
    std::lock_guard lk(mu_);
    if (end_ == End::kNone) {
      on_left_ = std::move(on_left);
      return;
    }
  }
  on_left();
}

SendSlot::End SendSlot::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return end_ != End::kNone; });
  return end_;
}

// A slot may drop out of slots_ as soon as it is answered, but active_ stays raised until the
// sender calls Leave. A source_seq still registered is refused, since an acknowledgement is
// matched by that key alone.
base::Result<std::shared_ptr<SendSlot>> SendAdmission::Admit(const std::string& source_seq, uint64_t generation,
                                                             SendSlot::Limits limits) {
  std::lock_guard lk(mu_);
  if (!open_.load()) return base::Fail(base::NewError("Gateway send admission closed"));
  if (source_seq.empty()) return base::Fail(base::NewError("source_seq 비어있음"));
  auto [it, inserted] = slots_.try_emplace(source_seq, nullptr);
  if (!inserted) return base::Fail(base::Errorf("중복 SendAck 대기 등록: source_seq={}", source_seq));
  it->second = std::make_shared<SendSlot>(generation, limits);
  it->second->owner_ = this;
  ++active_;
  // Nobody else can reach the slot before this lock is released.
  DeadlineSetLocked(it->second->deadline_);
  if (parked_) {
    parked_ = false;
    armed_.notify_one();
  }
  return it->second;
}

std::shared_ptr<SendSlot> SendAdmission::TakeLocked(
    std::unordered_map<std::string, std::shared_ptr<SendSlot>>::iterator it) {
  std::shared_ptr<SendSlot> slot = std::move(it->second);
  slots_.erase(it);
  // Lets Leave skip the admission's lock once the slot is out of the map.
  slot->registered_.store(false);
  return slot;
}

void SendAdmission::Leave(const std::string& source_seq, const std::shared_ptr<SendSlot>& slot) {
  if (slot->registered_.load()) {
    std::lock_guard lk(mu_);
    auto it = slots_.find(source_seq);
    // Between the flag and the lock an outcome may have removed the slot and the same source_seq
    // may have been admitted again; comparing the pointers keeps that newer slot registered.
    if (it != slots_.end() && it->second == slot) TakeLocked(it);
  }
  // fetch_sub returns the count before the step, so 0 means one Leave too many; the count is put
  // back and the error kept for Drain to report.
  if (active_.fetch_sub(1) <= 0) {
    active_.fetch_add(1);
    std::lock_guard lk(mu_);
    errs_.push_back(base::NewError("Gateway outbound counter underflow"));
    changed_.notify_all();
    return;
  }
  // Only a closed admission has drainers to wake; the lock orders this wake
  // after a drainer's look at the count.
  if (!open_.load()) {
    std::lock_guard lk(mu_);
    changed_.notify_all();
  }
}

bool SendAdmission::Resolve(const kvel::v1::SendResponse& ack) {
  std::shared_ptr<SendSlot> slot;
  {
    std::lock_guard lk(mu_);
    auto it = slots_.find(ack.source_seq());
    if (it == slots_.end()) return false;
    slot = TakeLocked(it);
  }
  slot->Deliver(ack);
  return true;
}

void SendAdmission::FailAll(const Error& cause) {
  std::unordered_map<std::string, std::shared_ptr<SendSlot>> slots;
  {
    std::lock_guard lk(mu_);
    if (slots_.empty()) return;
    slots.swap(slots_);
    for (auto& [seq, slot] : slots) slot->registered_.store(false);
  }
  for (auto& [seq, slot] : slots) slot->Fail(cause);
}

void SendAdmission::ContextEnded(uint64_t generation) {
  std::vector<std::shared_ptr<SendSlot>> ended;
  {
    std::lock_guard lk(mu_);
    for (auto it = slots_.begin(); it != slots_.end();) {
      if (it->second->generation() == generation) {
        it->second->registered_.store(false);
        ended.push_back(std::move(it->second));
        it = slots_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& slot : ended) slot->ContextEnded();
}

bool SendAdmission::CheckDeadlines(uint64_t generation, TimePoint now) {
  std::vector<std::shared_ptr<SendSlot>> slots;
  {
    std::lock_guard lk(mu_);
    slots.reserve(slots_.size());
    for (const auto& [seq, slot] : slots_) {
      if (slot->generation() == generation) slots.push_back(slot);
    }
  }
  bool stuck = false;
  // The |= evaluates every call, so one stuck slot does not keep the others from being checked.
  // Timing out does not unregister a slot.
  for (auto& slot : slots) stuck |= slot->CheckDeadline(now);
  return stuck;
}

std::optional<TimePoint> SendAdmission::NextDeadline(uint64_t generation) const {
  std::vector<std::shared_ptr<SendSlot>> slots;
  {
    std::lock_guard lk(mu_);
    slots.reserve(slots_.size());
    for (const auto& [seq, slot] : slots_) {
      if (slot->generation() == generation && slot->MayStart()) slots.push_back(slot);
    }
  }
  std::optional<TimePoint> next;
  for (auto& slot : slots) {
    if (auto d = slot->PendingDeadline(); d && (!next || *d < *next)) next = d;
  }
  return next;
}

// Guarded by the admission's mu_, except the wake-up, which has a lock of
// its own so that a timer or a context that rings it needs nothing else.
struct SendAdmission::Watch::State {
  TimePoint floor = TimePoint::max();  // the earliest deadline set since the watch began
  std::optional<TimePoint> until;      // while asleep: when it wakes up
  TimePoint not_before{};

  std::mutex mu;
  std::condition_variable cv;
  bool rung = false;

  void Ring() {
    {
      std::lock_guard lk(mu);
      rung = true;
    }
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return rung; });
  }
};

SendAdmission::Watch::Watch(SendAdmission* admission, std::shared_ptr<State> state)
    : admission_(admission), state_(std::move(state)) {}

SendAdmission::Watch::~Watch() {
  std::lock_guard lk(admission_->mu_);
  std::erase(admission_->watches_, state_);
}

std::unique_ptr<SendAdmission::Watch> SendAdmission::WatchDeadlines() {
  auto state = std::make_shared<Watch::State>();
  std::lock_guard lk(mu_);
  watches_.push_back(state);
  return std::unique_ptr<Watch>(new Watch(this, std::move(state)));
}

// Take the watch before looking up the next deadline, so that floor catches one set between the
// look and the sleep: with when 50, floor 30 and not_before 35 it sleeps until 35. Nothing resets
// rung, so a watch that has rung does not sleep again.
bool SendAdmission::Watch::SleepUntil(Clock& clock, const base::Context& ctx, TimePoint when, TimePoint not_before) {
  TimePoint until;
  {
    std::lock_guard lk(admission_->mu_);
    until = std::max(std::min(when, state_->floor), not_before);
    state_->until = until;
    state_->not_before = not_before;
  }
  std::shared_ptr<State> state = state_;
  auto ring = [state] { state->Ring(); };
  ScopedTimer timer(&clock, until, ring);
  base::CancelCallback on_done = ctx.OnDone(ring);
  // A clock moved past `until` before the timer was armed would never run it.
  if (clock.Now() < until) state_->Wait();
  return ctx.Done();
}

void SendAdmission::DeadlineSet(TimePoint deadline) {
  std::lock_guard lk(mu_);
  DeadlineSetLocked(deadline);
}

void SendAdmission::DeadlineSetLocked(TimePoint deadline) {
  for (const auto& w : watches_) {
    w->floor = std::min(w->floor, deadline);
    // A wake-up before not_before would be of no use: asleep until 35 with not_before 35, a new
    // deadline of 30 rings nobody.
    if (w->until && std::max(deadline, w->not_before) < *w->until) w->Ring();
  }
}

// The look that finds nothing sets parked_ under mu_, so a new slot is either seen by that look or
// its Admit sees the flag and notifies.
bool SendAdmission::WaitForWaits(const base::Context& ctx, uint64_t generation) {
  std::unique_lock lk(mu_);
  auto running = [&] {
    for (const auto& [seq, slot] : slots_) {
      if (slot->generation() == generation && slot->MayStart()) return true;
    }
    return false;
  };
  // Every look that finds nothing asks the next admission for a wake-up.
  const bool found = base::WaitWithContext(lk, armed_, ctx, [&] {
    parked_ = !running();
    return !parked_;
  });
  parked_ = false;
  return found;
}

// Drain must be given the value returned here. Closing at generation 4 yields 5, and closing again
// before Reopen yields 5 once more.
uint64_t SendAdmission::Close() {
  std::lock_guard lk(mu_);
  if (open_.load()) {
    open_.store(false);
    ++generation_;
    changed_.notify_all();
  }
  return generation_;
}

// Succeeds when the count reaches 0, unless an underflow was recorded. A reopen or a newer
// generation during the wait ends it with the mismatch error.
Status SendAdmission::Drain(const base::Context& ctx, uint64_t generation) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (open_.load() || generation_ != generation) return base::Fail(base::NewError("outbound generation 불일치"));
    if (active_.load() == 0) {
      if (auto joined = base::Join(errs_)) return base::Fail(*joined);
      return base::Ok();
    }
    const bool changed = base::WaitWithContext(
        lk, changed_, ctx, [&] { return open_.load() || generation_ != generation || active_.load() == 0; });
    if (!changed) return base::Fail(*ctx.Err());
  }
}

// Resets the count, so senders of the closed round must have left: a late Leave would take away
// one of the new round's sends or record an underflow. slots_ and generation_ are kept.
void SendAdmission::Reopen() {
  std::lock_guard lk(mu_);
  open_.store(true);
  active_.store(0);
  errs_.clear();
  changed_.notify_all();
}

int64_t SendAdmission::Active() const { return active_.load(); }

int64_t SendAdmission::Waiters() const {
  std::lock_guard lk(mu_);
  return static_cast<int64_t>(slots_.size());
}

}  // namespace agentx::client
