/*
 * Keeps the quantity accounting of an order and holds the two legs of a linked pair in step.
 * Reserve moves quantity from remaining to reserved, Unreserve moves it back and Fill takes it out
 * of the order, so the last two work on what Reserve took before. A call that also concerns the
 * other leg is passed on with is_updating_oco_leg set to true, which stops that leg from calling
 * back. A stop order refuses direct reservations and fills until Trigger turns it into a limit or
 * market order. Release gives the order back to its factory.
 */
#include <cstdio>
#include <cstring>

#include "absl/numeric/int128.h"
#include "ecn_orders_impl.h"
#include "log_text.h"
#include "oxel/core/logger.h"
#include "oxel/core/time.h"
#include "oxel/core/timestamped_id.h"
#include "oxel/ecn_model/ecn_enums.h"

namespace oxel::ecn {
namespace {

// Quantities are whole numbers of hundred-millionths: 150000000 prints as 1.50000000, and the
// eight decimals in ToString show a single unit.
constexpr double kQuantityUnit = 1e8;

// For text only: above 2^53 units a double can no longer hold every whole number, so no accounting
// goes through it.
double QuantityValue(uint64_t quantity) { return static_cast<double>(quantity) / kQuantityUnit; }

// Owns the characters it formats, so an instance must outlive every use of its text; ToString
// keeps them as locals until snprintf has run.
struct PriceText {
  explicit PriceText(const Price& price) { price.ToString(text, sizeof(text)); }
  char text[kPriceTextSize];
};

bool IsStopType(OrderType order_type) {
  return order_type == OrderType::kStopLimit || order_type == OrderType::kStopLoss;
}

}  // namespace

// Checks nothing: whether the values fit together is known only after IsValid. Nothing is reserved
// yet, so both remaining quantities start at the full amounts.
Order::Order(const OrderValues& values, IOrderFactory* factory)
    : id_(core::NewTimestampedId()),
      side_(values.side),
      order_type_(values.order_type),
      total_quantity_(values.total_quantity),
      limit_price_(values.limit_price),
      stop_price_(values.stop_price),
      originator_id_(values.originator_id),
      abook_quantity_(values.abook_quantity),
      remaining_quantity_(values.total_quantity),
      remaining_abook_quantity_(values.abook_quantity),
      sender_id_(values.sender_id),
      min_quantity_(values.min_quantity),
      visible_quantity_(values.visible_quantity),
      symbol_(values.symbol),
      client_id_(values.client_id),
      expiration_time_(values.expiration_time),
      expiration_type_(values.expiration_type),
      sender_type_(values.sender_type),
      factory_(factory) {}

// The leg holds a plain pointer to this order, which would dangle if the link were not cleared on
// both sides here.
Order::~Order() { SetOcoLeg(nullptr, false); }

// The checks before the switch hold for every order type; the switch then adds which prices,
// expirations and sender types go with each type.
bool Order::IsValid() const {
  if (total_quantity_ == 0 || min_quantity_ > total_quantity_ || abook_quantity_ > total_quantity_) return false;
  // The expiration time is an absolute time in milliseconds, so the ticks are scaled down first.
  // An order that expires in the current millisecond still passes.
  if (expiration_type_ == ExpirationType::kGtd &&
      expiration_time_ < core::NowTicks() / core::kTicksPerMillisecond) {
    return false;
  }
  // Here the same field is a duration instead: 1 to 15000 passes, 0 and 15001 do not.
  if (expiration_type_ == ExpirationType::kGoodForMilliseconds &&
      (expiration_time_ == 0 || expiration_time_ > kMaxGoodForMilliseconds)) {
    return false;
  }
  // The expiration type with the numeric value 0 counts as not set.
  const bool expiration_set = static_cast<int32_t>(expiration_type_) != 0;
  // Zero is accepted whatever the minimum is. With a minimum of 2 and a total of 10, a visible
  // quantity of 1 fails and 2 to 10 pass.
  const bool visible_sound =
      visible_quantity_ == 0 || (visible_quantity_ >= min_quantity_ && visible_quantity_ <= total_quantity_);
  switch (order_type_) {
    case OrderType::kLimit:
      // A maker reserves and fills by its A-book part alone (see OwnPart), so without A-book
      // quantity its total could never be used up.
      return expiration_set && visible_sound && limit_price_.IsValid() &&
             (sender_type_ != SenderType::kMaker || abook_quantity_ != 0) && !stop_price_.IsValid();
    case OrderType::kMarket:
      return (expiration_type_ == ExpirationType::kGtc || expiration_type_ == ExpirationType::kIoc ||
              expiration_type_ == ExpirationType::kGoodForMilliseconds) &&
             sender_type_ == SenderType::kTaker && !limit_price_.IsValid() && !stop_price_.IsValid();
    case OrderType::kStopLimit:
      return expiration_set && limit_price_.IsValid() && stop_price_.IsValid() &&
             sender_type_ == SenderType::kTaker && visible_sound;
    case OrderType::kStopLoss:
      return expiration_set && !limit_price_.IsValid() && stop_price_.IsValid() &&
             sender_type_ == SenderType::kTaker;
  }
  // Reached only when the type holds a value outside the four cases.
  return false;
}

// The order may be gone once the factory has it, so the caller must not touch it afterwards. The
// count starts at 0, so a Release with no AddRef before it also hands the order back.
void Order::Release() {
  if (--reference_count_ <= 0) factory_->ReleaseOrder(this);
}

bool Order::CanUpdateQuantities(uint64_t total_quantity, uint64_t abook_quantity, uint64_t min_quantity,
                                uint64_t visible_quantity, bool is_updating_oco_leg) const {
  // Neither total may drop below what is already reserved, otherwise the subtractions in
  // SetQuantities would wrap around to huge values. With 4 reserved, a new total of 4 is accepted
  // and leaves 0 remaining, while 3 is refused.
  if (total_quantity < reserved_quantity_ || total_quantity < min_quantity || total_quantity < visible_quantity ||
      total_quantity < abook_quantity || abook_quantity < reserved_abook_quantity_) {
    return false;
  }
  // Both legs carry the same quantities, so the other one has a veto too. Passing true ends the
  // recursion there.
  if (oco_leg_ && !is_updating_oco_leg) {
    return oco_leg_->CanUpdateQuantities(total_quantity, abook_quantity, min_quantity, visible_quantity, true);
  }
  return true;
}

bool Order::UpdateQuantities(uint64_t total_quantity, uint64_t abook_quantity, uint64_t min_quantity,
                             uint64_t visible_quantity) {
  // Both legs are asked before either is changed, so a refusal leaves the pair as it was.
  if (!CanUpdateQuantities(total_quantity, abook_quantity, min_quantity, visible_quantity, false)) return false;
  SetQuantities(total_quantity, abook_quantity, min_quantity, visible_quantity);
  if (oco_leg_) oco_leg_->SetQuantities(total_quantity, abook_quantity, min_quantity, visible_quantity);
  return true;
}

// Does no checking and does not reach the leg: the caller must have had a yes from
// CanUpdateQuantities. Reservations stay as they are and only the remaining parts are derived
// anew; a total raised from 10 to 12 with 4 reserved gives 8 remaining.
void Order::SetQuantities(uint64_t total_quantity, uint64_t abook_quantity, uint64_t min_quantity,
                          uint64_t visible_quantity) {
  total_quantity_ = total_quantity;
  abook_quantity_ = abook_quantity;
  min_quantity_ = min_quantity;
  visible_quantity_ = visible_quantity;
  remaining_quantity_ = total_quantity - reserved_quantity_;
  remaining_abook_quantity_ = abook_quantity - reserved_abook_quantity_;
}

bool Order::SetLimitPrice(const Price& limit_price) {
  if (OXEL_CHECK_FAILED(!limit_price.IsValid())) return false;
  // A reservation of the order's own (not one made through its leg) pins the price.
  if (reserved_quantity_ != oco_reserved_quantity_) return false;
  limit_price_ = limit_price;
  return true;
}

bool Order::IsReservationTimedOut(int64_t now) const {
  // Only a limit order with at least one of the two marks can time out; any other reservation
  // stays until it is filled or unreserved.
  if (reserved_quantity_ == 0 || order_type_ != OrderType::kLimit || (!mark_a_ && !mark_b_)) return false;
  // Milliseconds become nanoseconds: 15000 gives 15000000000. The 128-bit product keeps a very
  // large timeout from overflowing. At the exact deadline the reservation still holds, since the
  // comparison is strict.
  return absl::int128(reservation_timeout_) * 1'000'000 + reservation_time_ < now;
}

// Reserve passes the whole quantity as added and the A-book part as removed, so reserving 5 with 3
// A-book adds 2. Unreserve and Fill swap the two arguments and so take the 2 off again.
void Order::AddToReservedBBook(uint64_t added, uint64_t removed) {
  // Modular arithmetic: the B-book part may go below zero on the way without undefined behaviour.
  reserved_bbook_quantity_ =
      static_cast<int64_t>(static_cast<uint64_t>(reserved_bbook_quantity_) + added - removed);
}

bool Order::Reserve(uint64_t quantity, uint64_t abook_quantity, bool is_updating_oco_leg) {
  // A stop order takes part in a reservation only as the mirror of its limit leg, until it is
  // triggered.
  if (OXEL_CHECK_FAILED(!is_updating_oco_leg &&
                        (order_type_ == OrderType::kStopLimit || order_type_ == OrderType::kStopLoss))) {
    return false;
  }
  if (OXEL_CHECK_FAILED(quantity > remaining_quantity_)) return false;
  if (OXEL_CHECK_FAILED(abook_quantity > remaining_abook_quantity_)) return false;
  // The leg goes first, while nothing has changed here, so a refusal by the leg leaves both orders
  // untouched. When the call came from the leg, the amount is noted separately so that
  // SetLimitPrice can tell it from a reservation of the order's own.
  if (oco_leg_) {
    if (is_updating_oco_leg) {
      oco_reserved_quantity_ += quantity;
    } else if (!oco_leg_->Reserve(quantity, abook_quantity, true)) {
      OXEL_LOG_ERROR("OnOcoLegReserve() failed");
      return false;
    }
  }
  // Has to be read before the quantities move, because it decides whether the timeout clock starts
  // below.
  const bool was_reserved = reserved_quantity_ != 0;
  const uint64_t own_part = OwnPart(quantity, abook_quantity);
  remaining_quantity_ -= own_part;
  reserved_quantity_ += own_part;
  reserved_abook_quantity_ += abook_quantity;
  AddToReservedBBook(quantity, abook_quantity);
  remaining_abook_quantity_ -= abook_quantity;
  // Only the first reservation starts the clock; adding to an open one does not extend its
  // deadline.
  if (!was_reserved) reservation_time_ = core::MonotonicNanoseconds();
  return true;
}

bool Order::Unreserve(uint64_t quantity, uint64_t abook_quantity, bool is_updating_oco_leg) {
  if (OXEL_CHECK_FAILED(!is_updating_oco_leg &&
                        (order_type_ == OrderType::kStopLimit || order_type_ == OrderType::kStopLoss))) {
    return false;
  }
  if (OXEL_CHECK_FAILED(abook_quantity > reserved_abook_quantity_)) return false;
  // The clock restarts, so whatever stays reserved gets a whole timeout from now.
  reservation_time_ = core::MonotonicNanoseconds();
  // The amount compared is the one OwnPart will subtract: the whole quantity for a taker, the
  // A-book part for a maker. Without this the unsigned subtraction could wrap.
  if (sender_type_ == SenderType::kTaker) {
    if (OXEL_CHECK_FAILED(quantity > reserved_quantity_)) return false;
  } else {
    if (OXEL_CHECK_FAILED(abook_quantity > reserved_quantity_)) return false;
  }
  const uint64_t own_part = OwnPart(quantity, abook_quantity);
  reserved_quantity_ -= own_part;
  remaining_quantity_ += own_part;
  remaining_abook_quantity_ += abook_quantity;
  AddToReservedBBook(abook_quantity, quantity);
  reserved_abook_quantity_ -= abook_quantity;
  // The leg mirrored the reservation, so it must give back the same amounts. The amount booked as
  // coming from the leg shrinks with them.
  if (oco_leg_) {
    if (is_updating_oco_leg) {
      oco_reserved_quantity_ -= quantity;
    } else {
      oco_leg_->Unreserve(quantity, abook_quantity, true);
    }
  }
  return true;
}

// Quantity must be reserved before it can be filled. Remaining is not touched, as Reserve already
// took the amount from it: a taker of 10 with 4 reserved that fills 3 ends with total 7, reserved
// 1 and remaining 6.
bool Order::Fill(uint64_t total_quantity, uint64_t abook_quantity, bool is_updating_oco_leg) {
  if (OXEL_CHECK_FAILED(!is_updating_oco_leg &&
                        (order_type_ == OrderType::kStopLimit || order_type_ == OrderType::kStopLoss))) {
    return false;
  }
  if (OXEL_CHECK_FAILED(abook_quantity > reserved_abook_quantity_)) return false;
  reservation_time_ = core::MonotonicNanoseconds();
  if (sender_type_ == SenderType::kTaker) {
    if (OXEL_CHECK_FAILED(total_quantity > reserved_quantity_)) return false;
  } else {
    if (OXEL_CHECK_FAILED(abook_quantity > reserved_quantity_)) return false;
  }
  const uint64_t own_part = OwnPart(total_quantity, abook_quantity);
  reserved_quantity_ -= own_part;
  total_quantity_ -= own_part;
  // The minimum shrinks with the fill and stops at 0: a minimum of 5 becomes 2 after a fill of 3,
  // and 0 after a fill of 6.
  if (min_quantity_ != 0) min_quantity_ = own_part < min_quantity_ ? min_quantity_ - own_part : 0;
  abook_quantity_ -= abook_quantity;
  reserved_abook_quantity_ -= abook_quantity;
  AddToReservedBBook(abook_quantity, total_quantity);
  // Keeps the visible quantity within the total, which has just become smaller.
  if (visible_quantity_ > total_quantity_) visible_quantity_ = total_quantity_;
  // An execution on one leg uses up the other by the same amount, so the pair together never
  // offers more than one order's quantity.
  if (oco_leg_) {
    if (is_updating_oco_leg) {
      oco_reserved_quantity_ -= total_quantity;
    } else {
      oco_leg_->Fill(total_quantity, abook_quantity, true);
    }
  }
  return true;
}

bool Order::SetOcoLeg(IOrder* oco_leg, bool is_updating_oco_leg) {
  if (OXEL_CHECK_FAILED(this == oco_leg)) return false;
  // Unlinking clears the leg's pointer first and then this one; with the flag set, the leg is
  // already doing its own side. Calling it on an order without a leg is harmless and returns true.
  if (!oco_leg) {
    if (oco_leg_ && !is_updating_oco_leg) {
      if (OXEL_CHECK_FAILED(oco_leg_->GetOcoLeg() != nullptr && oco_leg_->GetOcoLeg() != this)) return false;
      oco_leg_->SetOcoLeg(nullptr, true);
    }
    oco_leg_ = nullptr;
    return true;
  }
  // An existing link must be cleared before a new one is made.
  if (OXEL_CHECK_FAILED(oco_leg_ != nullptr)) return false;
  // From here on each change is applied to both legs with the same numbers, so they have to start
  // out equal.
  if (OXEL_CHECK_FAILED(oco_leg->GetTotalQuantity() != total_quantity_)) return false;
  if (OXEL_CHECK_FAILED(oco_leg->GetABookQuantity() != abook_quantity_)) return false;
  if (OXEL_CHECK_FAILED(oco_leg->GetMinQuantity() != min_quantity_)) return false;
  if (OXEL_CHECK_FAILED(oco_leg->GetSymbol() != symbol_)) return false;
  if (OXEL_CHECK_FAILED(oco_leg->GetClientId() != client_id_)) return false;
  if (OXEL_CHECK_FAILED(oco_leg->GetSide() != side_)) return false;
  if (OXEL_CHECK_FAILED(oco_leg->GetSenderId() != sender_id_)) return false;
  if (OXEL_CHECK_FAILED(oco_leg->GetSenderType() != SenderType::kTaker)) return false;
  if (OXEL_CHECK_FAILED(sender_type_ != SenderType::kTaker)) return false;
  // A reservation made before the link was never mirrored, so filling or releasing it later would
  // take from the other leg something it had not reserved.
  if (OXEL_CHECK_FAILED(reserved_quantity_ > 0)) return false;
  if (OXEL_CHECK_FAILED(oco_leg->GetReservedQuantity() > 0)) return false;
  // A pair is one limit order and one stop order, in either order; a market order cannot be
  // linked.
  if (OXEL_CHECK_FAILED(order_type_ == OrderType::kLimit && !IsStopType(oco_leg->GetOrderType()))) return false;
  if (OXEL_CHECK_FAILED(order_type_ != OrderType::kLimit &&
                        (!IsStopType(order_type_) || oco_leg->GetOrderType() != OrderType::kLimit))) {
    return false;
  }
  oco_leg_ = oco_leg;
  // A leg that refuses the link back (it has another leg) must not keep a one-sided link here: this
  // order would then point at a leg that never learns of it.
  if (!is_updating_oco_leg && !oco_leg->SetOcoLeg(this, true)) {
    oco_leg_ = nullptr;
    return false;
  }
  return true;
}

void Order::SetMarkA(bool is_updating_oco_leg) {
  mark_a_ = 1;
  if (oco_leg_ && !is_updating_oco_leg) oco_leg_->SetMarkA(true);
}

void Order::SetMarkB(bool is_updating_oco_leg) {
  mark_b_ = 1;
  if (oco_leg_ && !is_updating_oco_leg) oco_leg_->SetMarkB(true);
}

// Changes the type in place, so id, quantities, reservations and leg are kept. Afterwards Reserve,
// Unreserve and Fill accept direct calls, because their stop-order check no longer applies.
bool Order::Trigger() {
  switch (order_type_) {
    case OrderType::kStopLimit:
      order_type_ = OrderType::kLimit;
      break;
    case OrderType::kStopLoss:
      order_type_ = OrderType::kMarket;
      break;
    default:
      OXEL_LOG_ERROR("invalid order type: %s", OrderTypeToString(order_type_));
      return false;
  }
  // IsValid rejects limit and market orders that carry a valid stop price, so the used one is
  // replaced by a default price.
  stop_price_ = Price();
  return true;
}

size_t Order::ToString(char* buffer, size_t buffer_size) const {
  if (OXEL_CHECK_FAILED(!buffer || !buffer_size)) return 0;
  buffer[0] = '\0';
  const SymbolText symbol(symbol_);
  const PriceText limit_price(limit_price_);
  const PriceText stop_price(stop_price_);
  const char* type_text = OrderTypeToString(order_type_);
  const char* side_text = OrderSideToString(side_);
  const char* sender_type_text = SenderTypeToString(sender_type_);
  const char* expiration_text = ExpirationTypeToString(expiration_type_);
  const double total = QuantityValue(total_quantity_);
  const double min = QuantityValue(min_quantity_);
  const double abook = QuantityValue(abook_quantity_);
  // The format uses %llu, while uint64_t may be a different type of the same width on some
  // platforms.
  const auto id = static_cast<unsigned long long>(id_);
  const auto sender_id = static_cast<unsigned long long>(sender_id_);
  const auto client_id = static_cast<unsigned long long>(client_id_);
  const auto originator_id = static_cast<unsigned long long>(originator_id_);
  int count = 0;
  switch (order_type_) {
    case OrderType::kLimit:
      count = std::snprintf(buffer, buffer_size,
                            "%s #%llu, %s %.8f (min %.8f, A Book %.8f) in %s at %s, sender #%llu (%s), %s, "
                            "client id = #%llu, originator id = #%llu",
                            type_text, id, side_text, total, min, abook, symbol.text, limit_price.text, sender_id,
                            sender_type_text, expiration_text, client_id, originator_id);
      break;
    case OrderType::kMarket:
      count = std::snprintf(buffer, buffer_size,
                            "%s #%llu, %s %.8f (min %.8f, A Book %.8f) in %s, sender #%llu (%s), %s, "
                            "client id = #%llu, originator id = #%llu",
                            type_text, id, side_text, total, min, abook, symbol.text, sender_id, sender_type_text,
                            expiration_text, client_id, originator_id);
      break;
    case OrderType::kStopLoss:
      count = std::snprintf(buffer, buffer_size,
                            "%s #%llu at %s, %s %.8f (min %.8f, A Book %.8f) in %s, sender #%llu (%s), %s, "
                            "client id = #%llu, originator id = #%llu",
                            type_text, id, stop_price.text, side_text, total, min, abook, symbol.text, sender_id,
                            sender_type_text, expiration_text, client_id, originator_id);
      break;
    case OrderType::kStopLimit:
      count = std::snprintf(buffer, buffer_size,
                            "%s #%llu at %s, %s %.8f (min %.8f, A Book %.8f) in %s at %s, sender #%llu (%s), %s, "
                            "client id = #%llu, originator id = #%llu",
                            type_text, id, stop_price.text, side_text, total, min, abook, symbol.text,
                            limit_price.text, sender_id, sender_type_text, expiration_text, client_id,
                            originator_id);
      break;
    default:
      OXEL_LOG_ERROR("invalid order type: %d", static_cast<int>(order_type_));
      return 0;
  }
  // snprintf returns the length it needed, without the terminator, so a count equal to the buffer
  // size already means cut-off text. The caller gets an empty string and 0, not a partial line.
  if (OXEL_CHECK_FAILED(count <= 0 || count >= static_cast<int>(buffer_size))) {
    buffer[0] = '\0';
    return 0;
  }
  return static_cast<size_t>(count);
}

}  // namespace oxel::ecn
