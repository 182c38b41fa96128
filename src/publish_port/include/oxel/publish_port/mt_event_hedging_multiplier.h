/*
 * Turns configuration changes of hedging multipliers into queued events that replay them against a
 * worker's book manager. A constructor stores the change by value, and Process later passes it to
 * the matching book_manager call. The rule, colour and login forms each come as a pair, one event
 * that sets a multiplier and one that takes it away by the same key. The events share no state
 * with each other, so the book sees changes in the order its worker runs them. A false return from
 * the book ends in an error line, with no retry and no answer to the sender.
 */
#pragma once

// The events that carry a change of the hedging multipliers to every worker: each worker applies it to
// its own book manager (per login, per colour, or a rule of a symbol, volume range and groups). A
// change the book refuses is logged once on that worker; nothing else happens.
//
// Thread safety: Process runs on the worker that owns the context.

#include <cinttypes>
#include <cstdint>
#include <string>
#include <utility>

#include "oxel/core/logger.h"
#include "oxel/ecn_model/book_manager.h"
#include "oxel/ecn_model/symbol.h"
#include "oxel/publish_port/ring_buffer_event.h"

namespace oxel::metatrader {

// A rule of a symbol, a volume range and group patterns, as the configuration gives it.
struct HedgingMultiplierRule {
  std::string symbol_name;
  // The four bounds share one type and are filled by position, so a swapped pair still compiles.
  // Keep this order in step with both rule constructors.
  uint64_t min_volume = 0;
  uint64_t max_volume = 0;
  uint64_t min_volume_ext = 0;
  uint64_t max_volume_ext = 0;
  // Must not be empty: both rule events stop before the book when it is.
  std::string groups;
};

template <typename Context>
class MtEventHedgingMultiplierConfigAdded : public ecn::IRingBufferEvent<Context> {
 public:
  // The strings are taken by value and moved in, so the event owns its text and does not depend on
  // the caller's buffers while it waits in the queue.
  MtEventHedgingMultiplierConfigAdded(std::string symbol_name, uint64_t min_volume, uint64_t max_volume,
                                      uint64_t min_volume_ext, uint64_t max_volume_ext, std::string groups,
                                      int32_t multiplier)
      : rule_{std::move(symbol_name), min_volume, max_volume, min_volume_ext, max_volume_ext, std::move(groups)},
        multiplier_(multiplier) {}
  ~MtEventHedgingMultiplierConfigAdded() override = default;

  void Process(Context& context, bool /*last*/) override {
    const std::string& groups_ = rule_.groups;
    // A true check means the condition holds, so an empty group list returns here and the book
    // stays unchanged.
    if (OXEL_CHECK_FAILED(groups_.empty())) return;
    if (!context.book_manager.Add(ecn::Symbol(rule_.symbol_name.c_str()), rule_.min_volume, rule_.max_volume,
                                  rule_.min_volume_ext, rule_.max_volume_ext, rule_.groups, multiplier_)) {
      OXEL_LOG_ERROR("Add() failed");
    }
  }

 private:
  HedgingMultiplierRule rule_;
  // Signed and not range-checked here; the book's return value alone decides whether the change
  // was accepted.
  int32_t multiplier_;
};

template <typename Context>
class MtEventHedgingMultiplierConfigRemoved : public ecn::IRingBufferEvent<Context> {
 public:
  MtEventHedgingMultiplierConfigRemoved(std::string symbol_name, uint64_t min_volume, uint64_t max_volume,
                                        uint64_t min_volume_ext, uint64_t max_volume_ext, std::string groups)
      : rule_{std::move(symbol_name), min_volume, max_volume, min_volume_ext, max_volume_ext, std::move(groups)} {}
  ~MtEventHedgingMultiplierConfigRemoved() override = default;

  void Process(Context& context, bool /*last*/) override {
    const std::string& groups_ = rule_.groups;
    if (OXEL_CHECK_FAILED(groups_.empty())) return;
    // Passes the same six values as Add but no multiplier, so a removal is described by the rule's
    // full key and needs no knowledge of the multiplier in force.
    if (!context.book_manager.Delete(ecn::Symbol(rule_.symbol_name.c_str()), rule_.min_volume, rule_.max_volume,
                                     rule_.min_volume_ext, rule_.max_volume_ext, rule_.groups)) {
      OXEL_LOG_ERROR("Delete() failed");
    }
  }

 private:
  HedgingMultiplierRule rule_;
};

template <typename Context>
class MtEventHedgingMultiplierColourAddedOrUpdated : public ecn::IRingBufferEvent<Context> {
 public:
  MtEventHedgingMultiplierColourAddedOrUpdated(uint32_t colour, int32_t multiplier)
      : colour_(colour), multiplier_(multiplier) {}
  ~MtEventHedgingMultiplierColourAddedOrUpdated() override = default;

  void Process(Context& context, bool /*last*/) override {
    // One call serves both a new colour and a changed one, so the sender need not know whether the
    // colour already has a multiplier.
    if (!context.book_manager.AddOrUpdate(colour_, multiplier_)) {
      OXEL_LOG_ERROR("AddOrUpdate() failed for colour '%u' [hedging multiplier %d]", colour_, multiplier_);
    }
  }

 private:
  uint32_t colour_;
  int32_t multiplier_;
};

template <typename Context>
class MtEventHedgingMultiplierColourRemoved : public ecn::IRingBufferEvent<Context> {
 public:
  explicit MtEventHedgingMultiplierColourRemoved(uint32_t colour) : colour_(colour) {}
  ~MtEventHedgingMultiplierColourRemoved() override = default;

  void Process(Context& context, bool /*last*/) override {
    // The single-argument Delete takes a colour; the six-argument one used for rules is a separate
    // overload.
    if (!context.book_manager.Delete(colour_)) OXEL_LOG_ERROR("Delete() failed for colour '%u'", colour_);
  }

 private:
  uint32_t colour_;
};

template <typename Context>
class MtEventHedgingMultiplierPerLoginAddedOrUpdated : public ecn::IRingBufferEvent<Context> {
 public:
  MtEventHedgingMultiplierPerLoginAddedOrUpdated(uint64_t login, int32_t multiplier)
      : login_(login), multiplier_(multiplier) {}
  ~MtEventHedgingMultiplierPerLoginAddedOrUpdated() override = default;

  void Process(Context& context, bool /*last*/) override {
    // Logins have their own named methods, unlike colours, so a 64-bit login cannot be passed by
    // mistake to the colour overloads.
    if (!context.book_manager.AddOrUpdateHedgingMultiplierPerLogin(login_, multiplier_)) {
      OXEL_LOG_ERROR("AddOrUpdateHedgingMultiplierPerLogin() failed for '%" PRIu64 "' [hedging multiplier %d]", login_,
                     multiplier_);
    }
  }

 private:
  uint64_t login_;
  int32_t multiplier_;
};

template <typename Context>
class MtEventHedgingMultiplierPerLoginRemoved : public ecn::IRingBufferEvent<Context> {
 public:
  explicit MtEventHedgingMultiplierPerLoginRemoved(uint64_t login) : login_(login) {}
  ~MtEventHedgingMultiplierPerLoginRemoved() override = default;

  void Process(Context& context, bool /*last*/) override {
    if (!context.book_manager.RemoveHedgingMultiplierPerLogin(login_)) {
      OXEL_LOG_ERROR("RemoveHedgingMultiplierPerLogin() failed for '%" PRIu64 "'", login_);
    }
  }

 private:
  uint64_t login_;
};

}  // namespace oxel::metatrader
