/*
 * Pins the byte layout of two binary message records by filling a record with known values,
 * copying out its raw bytes and comparing them with an expected image. The image is built from a
 * list of offsets and byte runs over a zeroed buffer, so a field that moves, changes width or
 * changes byte order fails the comparison, and so does a stray non-zero byte. A last test views a
 * byte buffer as an array of records starting at an odd address.
 */
#include "oxel/ecn_model/ecn_messages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace oxel::ecn {
namespace {

// Expected bytes of a record: zero everywhere except the runs listed, each given as its offset and
// its bytes in the order they stand in the record.
struct Run {
  size_t offset;
  std::vector<uint8_t> bytes;
};

std::vector<uint8_t> Expected(size_t size, const std::vector<Run>& runs) {
  std::vector<uint8_t> bytes(size, 0);
  // Runs are applied in order and copied without a bounds check, so each must end within size;
  // where two overlap, the later one wins.
  for (const auto& run : runs) std::memcpy(bytes.data() + run.offset, run.bytes.data(), run.bytes.size());
  return bytes;
}

template <typename Record>
std::vector<uint8_t> Bytes(const Record& record) {
  // The length comes from sizeof(Record), so comparing the result with Expected(224, ...) also
  // fails if the record grows or shrinks.
  std::vector<uint8_t> bytes(sizeof(Record));
  std::memcpy(bytes.data(), &record, sizeof(Record));
  return bytes;
}

TEST(EcnMessages, ExecutionReportLaysOutItsFieldsLittleEndian) {
  // Value-initialised because the fields not set below are compared too, and must read as zero.
  ExecutionReportMessage report{};
  report.symbol = Symbol("EURUSD");
  // Each byte of the value differs, so both a swapped field and a reversed byte order show up:
  // 0x11...18 must be stored as 18 17 ... 11 at offset 16.
  report.originator_order_id = 0x1112131415161718;
  report.client_id = 0x2122232425262728;
  report.order_id = 0x3132333435363738;
  report.total_quantity = 0x4142434445464748;
  report.abook_quantity = 0x5152535455565758;
  report.limit_price = 0x6162636465666768;
  // A negative price checks the signed encoding: -2 in two's complement is FE followed by seven FF
  // bytes, at offset 64.
  report.stop_price = -2;
  report.execution_id = 0x7172737475767778;
  report.timestamp = 0x0102030405060708;
  report.expiration_type = ExpirationType::kGoodForMilliseconds;
  report.side = OrderSide::kSell;
  report.result = ExecutionResult::kReplaced;
  report.order_type = OrderType::kStopLoss;
  report.gateway_price = 0x0A0B0C0D0E0F1011;

  // The enums take four bytes each, so kReplaced appears as 10, 0, 0, 0 at offset 112. Bytes 88 to
  // 103 and 128 to 223 have no run and must therefore be zero.
  const auto expected = Expected(
      224, {
               {0, {'E', 'U', 'R', 'U', 'S', 'D'}},
               {16, {0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11}},
               {24, {0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21}},
               {32, {0x38, 0x37, 0x36, 0x35, 0x34, 0x33, 0x32, 0x31}},
               {40, {0x48, 0x47, 0x46, 0x45, 0x44, 0x43, 0x42, 0x41}},
               {48, {0x58, 0x57, 0x56, 0x55, 0x54, 0x53, 0x52, 0x51}},
               {56, {0x68, 0x67, 0x66, 0x65, 0x64, 0x63, 0x62, 0x61}},
               {64, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
               {72, {0x78, 0x77, 0x76, 0x75, 0x74, 0x73, 0x72, 0x71}},
               {80, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
               {104, {4, 0, 0, 0}},
               {108, {1, 0, 0, 0}},
               {112, {10, 0, 0, 0}},
               {116, {4, 0, 0, 0}},
               {120, {0x11, 0x10, 0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A}},
           });
  EXPECT_EQ(Bytes(report), expected);
}

TEST(EcnMessages, MarketDataUpdateLaysOutItsFieldsLittleEndian) {
  MarketDataUpdate update{};
  // Ten characters, so the symbol's bytes 10 to 15 must stay zero before quantity starts at 16.
  update.symbol = Symbol("XAUUSD.pro");
  update.quantity = 0x1112131415161718;
  update.abook_quantity = 0x2122232425262728;
  update.min_quantity = 0x3132333435363738;
  update.visible_quantity = 0x4142434445464748;
  update.price = 0x5152535455565758;
  update.client_id = 0x6162636465666768;
  update.sender_id = 0x7172737475767778;
  update.order_id = 0x0102030405060708;
  update.stream_id = 0x0A0B0C0D0E0F1011;
  update.side = OrderSide::kSell;
  update.sender_type = SenderType::kTaker;
  update.order_count = 0xA1A2A3A4;
  update.action = MarketDataUpdateAction::kDelete;
  update.update_type = MarketDataUpdateType::kRealTime;
  update.batch_continuation = 0xB1B2B3B4;

  // The last run ends at 112; the remaining 64 bytes of the 176 must be zero.
  const auto expected = Expected(
      176, {
               {0, {'X', 'A', 'U', 'U', 'S', 'D', '.', 'p', 'r', 'o'}},
               {16, {0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11}},
               {24, {0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21}},
               {32, {0x38, 0x37, 0x36, 0x35, 0x34, 0x33, 0x32, 0x31}},
               {40, {0x48, 0x47, 0x46, 0x45, 0x44, 0x43, 0x42, 0x41}},
               {48, {0x58, 0x57, 0x56, 0x55, 0x54, 0x53, 0x52, 0x51}},
               {56, {0x68, 0x67, 0x66, 0x65, 0x64, 0x63, 0x62, 0x61}},
               {64, {0x78, 0x77, 0x76, 0x75, 0x74, 0x73, 0x72, 0x71}},
               {72, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
               {80, {0x11, 0x10, 0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A}},
               {88, {1, 0, 0, 0}},
               {92, {1, 0, 0, 0}},
               {96, {0xA4, 0xA3, 0xA2, 0xA1}},
               {100, {2, 0, 0, 0}},
               {104, {1, 0, 0, 0}},
               {108, {0xB4, 0xB3, 0xB2, 0xB1}},
           });
  EXPECT_EQ(Bytes(update), expected);
}

TEST(EcnMessages, RecordsAreReadInPlaceAtAnyAddress) {
  // A received payload: a header-sized prefix, then records back to back, at an odd address.
  std::vector<uint8_t> payload(1 + 2 * sizeof(MarketDataUpdate), 0);
  MarketDataUpdate second{};
  second.symbol = Symbol("GBPUSD");
  second.price = 12345;
  // Only the second record is written, at byte 1 + 176 = 177, which leaves the first one all
  // zeros.
  std::memcpy(payload.data() + 1 + sizeof(MarketDataUpdate), &second, sizeof(second));
  // Indexing steps by sizeof(MarketDataUpdate), so records[1] finds the copied record only if
  // records are packed back to back with no extra padding between them.
  const auto* records = reinterpret_cast<const MarketDataUpdate*>(payload.data() + 1);
  EXPECT_TRUE(records[0].symbol.IsEmpty());
  EXPECT_EQ(records[1].symbol, Symbol("GBPUSD"));
  // Integer fields are read by value: a reference to one could be misaligned.
  const int64_t price = records[1].price;
  EXPECT_EQ(price, 12345);
}

}  // namespace
}  // namespace oxel::ecn
