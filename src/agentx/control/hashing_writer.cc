/*
 * Runs bytes through the hash and then the output writer, either inside Put or on a worker thread
 * fed by a ring of blocks. Put fills the head slot and Publish counts it in `filled_`; Work
 * consumes from the tail and lowers that count. The count and flags under `mu_` hand slots from
 * one thread to the other, and both sides sleep on one condition variable. Finish has to run
 * before the digest is read.
 */
#include "agentx/control/hashing_writer.h"

#include <sched.h>

#include <algorithm>
#include <cstring>

namespace agentx::control {
namespace {

// A sleeping consumer is woken once a few blocks wait, and a waiting
// producer once half the ring is free again, so each wake-up moves several
// blocks.
constexpr size_t kWakeConsumerAt = 4;
constexpr size_t kWakeProducerAt = HashingWriter::kSlots / 2;

}  // namespace

bool HashingWriter::HelperPays() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return true;
  return CPU_COUNT(&set) >= 3;
}

HashingWriter::HashingWriter(ByteWriter& out, bool use_helper_thread) : out_(out) {
  if (!use_helper_thread) return;
  ring_.resize(kBlock * kSlots);
  worker_ = std::thread([this] { Work(); });
}

HashingWriter::~HashingWriter() { Finish(); }

bool HashingWriter::Consume(std::string_view bytes) {
  hash_.Update(bytes);
  if (auto st = out_.Write(bytes); !st) {
    error_ = st.error();
    return false;
  }
  return true;
}

bool HashingWriter::Put(std::string_view bytes) {
  if (!worker_.joinable()) return !error_ && Consume(bytes);
  while (!bytes.empty()) {
    // Room is checked only when a block is begun. From then until Publish the slot belongs to the
    // producer, so filling it needs no lock.
    if (block_fill_ == 0 && !WaitForFreeSlot()) return false;
    const size_t take = std::min(bytes.size(), kBlock - block_fill_);
    std::memcpy(ring_.data() + head_ * kBlock + block_fill_, bytes.data(), take);
    block_fill_ += take;
    bytes.remove_prefix(take);
    if (block_fill_ == kBlock) Publish();
  }
  std::lock_guard lock(mu_);
  return !failed_;
}

bool HashingWriter::WaitForFreeSlot() {
  std::unique_lock lock(mu_);
  if (filled_ == kSlots) {
    producer_waits_ = true;
    cv_.wait(lock, [this] { return filled_ < kSlots || failed_; });
    producer_waits_ = false;
  }
  return !failed_;
}

void HashingWriter::Publish() {
  sizes_[head_] = block_fill_;
  head_ = (head_ + 1) % kSlots;
  block_fill_ = 0;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    ++filled_;
    // Up to three blocks may sit while the consumer sleeps. That cannot deadlock: the producer
    // waits only at 32, and Finish notifies whatever the count.
    wake = consumer_waits_ && filled_ >= kWakeConsumerAt;
  }
  if (wake) cv_.notify_all();
}

void HashingWriter::Work() {
  size_t tail = 0;
  bool ok = true;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (filled_ == 0) {
        consumer_waits_ = true;
        cv_.wait(lock, [this] { return filled_ > 0 || closed_; });
        consumer_waits_ = false;
        if (filled_ == 0) return;  // closed and drained
      }
    }
    // The slot is ours until `filled_` drops: the producer does not touch it.
    if (ok) ok = Consume(std::string_view(ring_.data() + tail * kBlock, sizes_[tail]));
    tail = (tail + 1) % kSlots;
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      --filled_;
      // After a failure the loop still empties slots, without writing them, so Finish can join.
      if (!ok) failed_ = true;
      wake = producer_waits_ && (filled_ <= kWakeProducerAt || failed_);
    }
    if (wake) cv_.notify_all();
  }
}

std::optional<base::Error> HashingWriter::Finish() {
  if (!finished_) {
    finished_ = true;
    if (worker_.joinable()) {
      // The partly filled last block must be counted before `closed_` is set, because the worker
      // exits once the ring is closed and empty.
      if (block_fill_ > 0) Publish();
      {
        std::lock_guard lock(mu_);
        closed_ = true;
      }
      cv_.notify_all();
      worker_.join();
    }
  }
  return error_;
}

}  // namespace agentx::control
