/*
 * Drives MessageParser with streams of frames and checks what its handlers receive, what is logged
 * and when the parser gives up. The fixture's handlers record each frame, Feed passes a stream in
 * chosen chunks, and valid input is built with AppendFrame while broken input is given as raw
 * bytes. Two kinds of failure are kept apart: a missing or failing handler makes the call return
 * false but the next frame is still read, whereas a framing error drops all input until Reset.
 */
#include "oxel/config_api/message_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "message_parser_impl.h"
#include "oxel/support/capturing_logger.h"
#include "oxel/support/wire_bytes.h"

namespace oxel::protobuf {
namespace {

using testing::Bytes;

// What one handler call received.
struct Received {
  int32_t type;
  uint64_t request_id;
  std::string body;
  bool omit_configuration;
  bool operator==(const Received&) const = default;
};

// An omit_configuration of nullopt leaves the field out of the header, while false writes it as 30
// 00. Handlers see false in both cases.
std::string Frame(int32_t type, uint64_t request_id, const std::string& body,
                  std::optional<bool> omit_configuration = std::nullopt, std::string_view token = {}) {
  FrameHeaderFields fields;
  fields.message_type = type;
  fields.request_id = request_id;
  fields.token = token;
  fields.omit_configuration = omit_configuration;
  std::string frame;
  // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
  EXPECT_TRUE(AppendFrame(fields, body, frame));
  return frame;
}

// A parser with a recording handler for message types 1 to 20, each noting how many stream bytes had
// been fed when it ran; the handler of kFailingType reports failure.
class MessageParserTest : public ::testing::Test {
 protected:
  MessageParserTest() {
    for (int32_t type = 1; type <= 20; ++type) {
      // The type is captured by value, since the loop variable is gone by the time a handler runs.
      parser_.RegisterHandler(type, [this, type](const IMessageParser::HandlerData& data) {
        // The body is copied because data.data is a bare pointer and the parser reuses its body
        // buffer for later frames. The explicit length keeps zero bytes inside a body.
        received_.push_back({type, data.request_id,
                             std::string(reinterpret_cast<const char*>(data.data), data.data_len),
                             data.omit_configuration});
        dispatched_at_.push_back(fed_);
        return type != kFailingType;
      });
    }
  }

  // Feeds `stream` in chunks of the given sizes (the rest in one chunk); true when every call was.
  bool Feed(const std::string& stream, const std::vector<size_t>& chunks = {}) {
    bool all = true;
    size_t at = 0;
    for (const size_t chunk : chunks) {
      // The call stands left of && so that a chunk is fed even after an earlier one failed; the
      // other order would leave a hole in the stream. Chunk sizes must not add up to more than the
      // stream before the last one, as substr throws when its start lies past the end.
      all = Feed(stream.substr(at, chunk)) && all;
      at += chunk;
    }
    if (at < stream.size()) all = FeedOne(stream.substr(at)) && all;
    return all;
  }

  static constexpr int32_t kFailingType = 13;
  testing::ScopedLogCapture log_;
  MessageParser parser_;
  std::vector<Received> received_;
  // Runs parallel to received_: both get one entry per handler call and have to be cleared
  // together.
  std::vector<size_t> dispatched_at_;
  size_t fed_ = 0;

 private:
  bool FeedOne(const std::string& chunk) {
    // Counted before the call, because handlers run inside OnDataReceived and record the value as
    // it stands then.
    fed_ += chunk.size();
    return parser_.OnDataReceived(chunk.data(), chunk.size());
  }
};

TEST_F(MessageParserTest, ReadsAHeartbeatWrittenByHand) {
  // The prefix 0D 04 00 00 00 announces a header of four bytes: 08 01 is type 1 and 18 07 is
  // request id 7. No body size is present, so the handler must run with an empty body as soon as
  // the header is complete.
  EXPECT_TRUE(Feed(Bytes("0D 04 00 00 00 08 01 18 07")));
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0], (Received{1, 7, "", false}));
}

TEST_F(MessageParserTest, CutsTheSameFramesWhateverTheSplitPoints) {
  const std::string body_20(20, 'b');
  std::string body_300;
  // The cast wraps at 256, so each byte value occurs in the body, zero included.
  for (int i = 0; i < 300; ++i) body_300 += static_cast<char>(i);
  const std::vector<std::string> frames = {Frame(1, 7, ""), Frame(17, 8, body_20, true),
                                           Frame(6, uint64_t{1} << 40, body_300, false), Frame(2, 9, "x")};
  const std::vector<Received> expected = {
      {1, 7, "", false}, {17, 8, body_20, true}, {6, uint64_t{1} << 40, body_300, false}, {2, 9, "x", false}};
  std::string stream;
  std::vector<size_t> frame_ends;
  for (const auto& frame : frames) {
    stream += frame;
    frame_ends.push_back(stream.size());
  }

  auto expect_all_frames = [&](const std::string& how) {
    EXPECT_EQ(received_, expected) << how;
    // The parser must be waiting for a prefix again, with nothing half read. It is not reset
    // between rounds, so a leftover byte would spoil the next one.
    EXPECT_EQ(parser_.state(), MessageParser::State::kHeaderSize) << how;
    received_.clear();
    dispatched_at_.clear();
    fed_ = 0;
  };

  // Every split into two reads: inside the prefix, the header and the body of each frame.
  for (size_t split = 1; split < stream.size(); ++split) {
    EXPECT_TRUE(Feed(stream, {split}));
    expect_all_frames("split at " + std::to_string(split));
  }
  // One byte per read: each frame is dispatched once, right after its last byte.
  EXPECT_TRUE(Feed(stream, std::vector<size_t>(stream.size(), 1)));
  // With one byte per read the count of bytes fed equals the position in the stream, so the
  // records must match the cumulative frame ends 9, and so on, exactly.
  EXPECT_EQ(dispatched_at_, frame_ends);
  expect_all_frames("one byte per read");
  // Random reads of 1 to 64 bytes.
  std::mt19937 random(12345);
  // The fixed seed repeats the same rounds with a given standard library; another one may map the
  // generator's numbers to other chunk sizes.
  for (int round = 0; round < 200; ++round) {
    std::vector<size_t> chunks;
    for (size_t total = 0; total < stream.size(); total += chunks.back()) {
      // The minimum trims the last chunk so that the sizes add up to the stream exactly.
      chunks.push_back(std::min(std::uniform_int_distribution<size_t>(1, 64)(random), stream.size() - total));
    }
    EXPECT_TRUE(Feed(stream, chunks));
    expect_all_frames("round " + std::to_string(round));
  }
  // Everything in one read, in order.
  EXPECT_TRUE(Feed(stream));
  // The handlers all run within the single call, so each frame records the full stream size.
  EXPECT_EQ(dispatched_at_, std::vector<size_t>(frames.size(), stream.size()));
  expect_all_frames("one read");
}

TEST_F(MessageParserTest, ReportsAFrameWithoutHandlerAndStaysInStep) {
  // The body "ab" has to be skipped along with its header, or the second frame would be read from
  // the wrong place. The call returns false although that second frame was handled.
  EXPECT_FALSE(Feed(Frame(58, 1, "ab") + Frame(1, 2, "")));
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0].request_id, 2u);
  const auto lines = log_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "received unsupported message type 58 from configuration server");
  EXPECT_EQ(lines[0].severity, log::Severity::kError);
  EXPECT_FALSE(lines[0].verbose);
  EXPECT_FALSE(parser_.HasFramingError());

  // Types outside the enumeration are looked up like any other.
  for (const int32_t type : {0, 72, -1}) {
    log_->Clear();
    // Request id 3 keeps the header of type 0 from being empty, which AppendFrame would refuse.
    EXPECT_FALSE(Feed(Frame(type, 3, "")));
    // The trailing word ends the number, so that a longer type starting with the same digits would
    // not match.
    EXPECT_EQ(log_->Count("received unsupported message type " + std::to_string(type) + " from"), 1u) << type;
  }
}

TEST_F(MessageParserTest, AHandlerThatFailsDoesNotDisturbTheNextFrame) {
  EXPECT_FALSE(Feed(Frame(kFailingType, 1, "a") + Frame(1, 2, "")));
  // The failing handler records its frame before it returns false, hence two entries.
  ASSERT_EQ(received_.size(), 2u);
  EXPECT_EQ(received_[1].request_id, 2u);
  EXPECT_TRUE(Feed(Frame(1, 3, "")));
}

TEST_F(MessageParserTest, KeepsTheFirstHandlerOfAType) {
  EXPECT_FALSE(parser_.RegisterHandler(1, [](const IMessageParser::HandlerData&) { return false; }));
  EXPECT_TRUE(log_->Contains("handler is already registered for message type 1"));
  EXPECT_FALSE(parser_.RegisterHandler(30, nullptr));
  EXPECT_TRUE(log_->Contains("checks failed ['!handler']"));
  // The rejected second handler would return false, so a true result shows that the first one is
  // still in place.
  EXPECT_TRUE(Feed(Frame(1, 4, "")));
  EXPECT_EQ(received_.size(), 1u);
}

TEST_F(MessageParserTest, RefusesEmptyData) {
  EXPECT_FALSE(parser_.OnDataReceived(nullptr, 3));
  EXPECT_FALSE(parser_.OnDataReceived("x", 0));
  EXPECT_EQ(log_->Count("checks failed ['!data || !data_len']"), 2u);
  EXPECT_FALSE(parser_.HasFramingError());
}

TEST_F(MessageParserTest, StartsANewFrameAfterResetInTheMiddleOfABody) {
  const std::string frame = Frame(2, 1, std::string(50, 'z'));
  // Prefix and header take 11 bytes, so 19 of the 50 body bytes have arrived. Without the Reset
  // below, the next frame would be swallowed as the rest of this body.
  EXPECT_TRUE(Feed(frame.substr(0, 30)));
  parser_.Reset();
  EXPECT_TRUE(Feed(Frame(3, 2, "ok")));
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0], (Received{3, 2, "ok", false}));
}

TEST_F(MessageParserTest, ReusesTheBodyBufferUntilABodyOutgrowsIt) {
  EXPECT_TRUE(Feed(Frame(2, 1, std::string(20, 'a'))));
  // A new buffer gets 16384 bytes of headroom: 20 + 16384 = 16404. The body of 100 bytes fits into
  // that, while the one of 20000 does not and leads to 20000 + 16384 = 36384.
  EXPECT_EQ(parser_.body_buffer_capacity(), 20u + 16384u);
  EXPECT_TRUE(Feed(Frame(2, 2, std::string(100, 'b'))));
  EXPECT_EQ(parser_.body_buffer_capacity(), 20u + 16384u);
  EXPECT_TRUE(Feed(Frame(2, 3, std::string(20000, 'c'))));
  EXPECT_EQ(parser_.body_buffer_capacity(), 20000u + 16384u);
  ASSERT_EQ(received_.size(), 3u);
  EXPECT_EQ(received_[2].body, std::string(20000, 'c'));
}

// Each row: bytes that break the framing, and the line that says so. Lengths from the peer are checked
// before anything is allocated for them.
TEST_F(MessageParserTest, AFramingErrorDropsEverythingUntilReset) {
  struct Case { const char* name; std::string bytes; const char* line; };
  // In the row about wrapping, 4294950913 plus the headroom of 16384 is 2^32 + 1, which is 1 in 32
  // bits. The limit must therefore be tested on the announced size, before headroom is added. The
  // rows one byte over pin the exact borders, 65536 + 1 and 67108864 + 1.
  const Case cases[] = {
      {"zero header size", Bytes("0D 00 00 00 00"), "checks failed ['header_size_message_.header_size() == 0']"},
      {"prefix that does not parse", Bytes("00 00 00 00 00"), "frame size prefix does not parse"},
      {"header that does not parse", Bytes("0D 02 00 00 00 FF FF"), "ParseFromArray() failed"},
      {"header of 4 GiB", Bytes("0D FF FF FF FF"), "frame header of 4294967295 bytes exceeds the limit of 65536 bytes"},
      {"header one byte over the limit", Bytes("0D 01 00 01 00"), "frame header of 65537 bytes exceeds the limit"},
      {"body of 4 GiB", Bytes("0D 08 00 00 00 08 01 20 FF FF FF FF 0F"),
       "frame body of 4294967295 bytes exceeds the limit of 67108864 bytes"},
      {"body whose headroom wraps 32 bits", Bytes("0D 08 00 00 00 08 01 20 81 80 FF FF 0F"),
       "frame body of 4294950913 bytes exceeds the limit"},
      {"body one byte over the limit", Bytes("0D 07 00 00 00 08 01 20 81 80 80 20"), "frame body of 67108865 bytes"},
  };
  for (const auto& c : cases) {
    parser_.Reset();
    log_->Clear();
    received_.clear();
    // The valid frame behind the broken bytes arrives in the same read and must be dropped as
    // well.
    EXPECT_FALSE(Feed(c.bytes + Frame(1, 1, ""))) << c.name;
    EXPECT_TRUE(log_->Contains(c.line)) << c.name;
    EXPECT_TRUE(parser_.HasFramingError()) << c.name;
    EXPECT_LE(parser_.header_buffer_capacity(), kMaxHeaderSize) << c.name;
    // The valid frames fed between the rows have empty bodies, so they create no body buffer
    // either.
    EXPECT_EQ(parser_.body_buffer_capacity(), 0u) << c.name;
    // The stream is out of step: later frames are dropped, not guessed at.
    EXPECT_FALSE(Feed(Frame(1, 2, ""))) << c.name;
    EXPECT_TRUE(received_.empty()) << c.name;

    parser_.Reset();
    EXPECT_FALSE(parser_.HasFramingError());
    EXPECT_TRUE(Feed(Frame(1, 3, ""))) << c.name;
    ASSERT_EQ(received_.size(), 1u) << c.name;
    EXPECT_EQ(received_[0].request_id, 3u) << c.name;
  }
}

TEST_F(MessageParserTest, RefusesAFrameWithAnotherTokenOnceATokenIsExpected) {
  EXPECT_TRUE(Feed(Frame(1, 1, "", std::nullopt, "anything")));
  parser_.SetToken("expected");
  EXPECT_TRUE(Feed(Frame(1, 2, "", std::nullopt, "expected")));
  // Tokens are compared with regard to case. A mismatch counts as a framing error even though the
  // bytes are well formed, so the parser would need a Reset to go on.
  EXPECT_FALSE(Feed(Frame(1, 3, "", std::nullopt, "Expected")));
  EXPECT_TRUE(log_->Contains("checks failed ['!token_.empty() && header_message_.token() != token_']"));
  EXPECT_TRUE(parser_.HasFramingError());
  EXPECT_EQ(received_.size(), 2u);
}

TEST(MessageParserLimits, ApplyAsConfigured) {
  testing::ScopedLogCapture log;
  MessageParser parser(FrameLimits{.max_header_size = 64, .max_body_size = 10});
  int handled = 0;
  parser.RegisterHandler(2, [&](const IMessageParser::HandlerData&) { return ++handled > 0; });
  const std::string fits = Frame(2, 1, std::string(10, 'a'));
  EXPECT_TRUE(parser.OnDataReceived(fits.data(), fits.size()));
  // Frame writes under the default limits, so it can build a body that this parser refuses. Ten
  // bytes were accepted above: the limit itself is allowed.
  const std::string too_large = Frame(2, 1, std::string(11, 'a'));
  EXPECT_FALSE(parser.OnDataReceived(too_large.data(), too_large.size()));
  EXPECT_TRUE(log->Contains("frame body of 11 bytes exceeds the limit of 10 bytes"));
  EXPECT_EQ(handled, 1);
}

}  // namespace
}  // namespace oxel::protobuf
