// Feeds arbitrary bytes, as a received stream, to the transport packet reader. The first byte picks how
// the stream is cut into reads and whether checksums and sequence numbers are mended first (so that the
// fuzzer reaches decryption and decompression); every packet delivered must have a payload pointer and
// size that agree and lie within the reader's limits. After a failure the reader is reset and reads on.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "oxel/core/encryption.h"
#include "oxel/transport/crc32.h"
#include "oxel/transport/packet_reader.h"

namespace {

using oxel::sockets::kBufferSize;
using oxel::sockets::PacketCommand;
using oxel::sockets::PacketHeader;
using oxel::sockets::PacketReader;

// Rewrites the sequence number and checksum of every whole packet in `stream` to what a sound sender
// would have written; bodies longer than the rest of the stream are left alone.
void MendPackets(std::vector<uint8_t>& stream) {
  uint64_t sequence_number = 1;
  for (size_t at = 0; at + sizeof(PacketHeader) <= stream.size();) {
    PacketHeader header;
    std::memcpy(&header, &stream[at], sizeof(header));
    header.sequence_number = sequence_number++;
    const size_t end = at + sizeof(PacketHeader) + header.data_size;
    if (end > stream.size()) break;
    header.crc = header.data_size > 0 ? oxel::secure::crc32(&stream[at + sizeof(PacketHeader)], header.data_size) : 0;
    std::memcpy(&stream[at], &header, sizeof(header));
    at = end;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  oxel::fuzzing::InstallFormattingLoggerManager();
  if (size < 1) return 0;
  static oxel::secure::Encryption* const cipher = [] {
    auto* made = new oxel::secure::Encryption();
    if (!made->SetKey("0123456789abcdef", "fedcba9876543210")) __builtin_trap();
    return made;
  }();
  static PacketReader* const reader = new PacketReader(*cipher);
  reader->Reset();

  const uint8_t mode = data[0];
  std::vector<uint8_t> stream(data + 1, data + size);
  if (mode & 0x80) MendPackets(stream);
  const size_t piece = (mode & 0x7F) == 0 ? stream.size() : (mode & 0x7F);

  const PacketReader::OnPacketReadCallback check = [](PacketCommand command, uint32_t, const uint8_t* payload,
                                                      uint32_t payload_size) {
    if (command <= PacketCommand::kInvalid || command >= PacketCommand::kCommandsCount) __builtin_trap();
    if ((payload == nullptr) != (payload_size == 0) || payload_size > kBufferSize) __builtin_trap();
    uint32_t sum = 0;
    for (uint32_t i = 0; i < payload_size; ++i) sum += payload[i];
    return (sum & 0xFF) != 0xEE;  // now and then a refusing receiver
  };
  for (size_t at = 0; at < stream.size(); at += piece) {
    const size_t count = stream.size() - at < piece ? stream.size() - at : piece;
    if (!reader->OnBytesRead(stream.data() + at, count, check)) reader->Reset();
  }
  return 0;
}
