/*
 * Plays the configuration server towards a TLS client: it builds requests, frames them, sends them
 * to the newest open connection, records the frames that come back and checks an answer against
 * its request. A builder turns arguments into a message type and a serialized protobuf body; Send
 * adds an id from a shared counter, and a session writes the encoded bytes from its outbox.
 * Inbound bytes take the reverse path: a session cuts them into frames and appends these to one
 * mutex-guarded list, which the waiting methods poll. Session state belongs to the server loop, so
 * public calls reach it through RunOnServer.
 */
#include "oxel/peers/config_server_peer.h"

#include <utility>  // Boost 1.74's Asio needs it before its own headers under C++20.

#include <atomic>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>

#include "loopback_server_loop.h"
#include "oxel/config_api_msgs/header.pb.h"

namespace oxel::peers {

namespace asio = boost::asio;
namespace mtg = api::mt_gateway;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Pairs a serialized body with its wire type. The compiler does not tie the two together, so the
// caller must name the type that belongs to its message. The flag starts false, meaning the answer
// is expected to carry a snapshot; it can be set on the result before sending.
template <typename Message>
ConfigRequest Make(int32_t type, const Message& message) {
  return ConfigRequest{type, message.SerializeAsString(), false};
}

}  // namespace

// Lays out a frame as one 0x0D byte, the header's size in four bytes, the header, then the body.
// Session::Unframe reads the same layout, so a change to one needs the same change in the other. A
// 300-byte header (0x12C) gives the prefix 0D 2C 01 00 00.
std::string EncodeConfigFrame(const ConfigFrame& frame) {
  ::protobuf::Header header;
  header.set_message_type(frame.message_type);
  header.set_sender_id(frame.sender_id);
  header.set_request_id(frame.request_id);
  // The body follows the header with no length of its own, so the receiver finds the frame's end
  // from this field. It must be set before the header is serialized.
  header.set_body_size(static_cast<uint32_t>(frame.body.size()));
  header.set_token(frame.token);
  // Left unset when the caller gave no value, so the receiver can tell an absent flag from an
  // explicit false.
  if (frame.omit_configuration) header.set_omit_configuration(*frame.omit_configuration);
  const std::string header_bytes = header.SerializeAsString();
  std::string bytes(5, '\0');
  bytes[0] = 0x0D;
  const uint32_t size = static_cast<uint32_t>(header_bytes.size());
  // Shifting puts the least significant byte first whatever the byte order of the host.
  for (int i = 0; i < 4; ++i) bytes[1 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  return bytes + header_bytes + frame.body;
}

// ---------------------------------------------------------------------------------------------------
// Requests

ConfigRequest ConfigRequestBuilder::Heartbeat() { return ConfigRequest{mtg::HEARTBEAT, std::string(), false}; }

// The id and token come from the arguments here, not from the builder's recipient fields as in the
// configuration requests below.
ConfigRequest ConfigRequestBuilder::SetSenderIdResponse(uint64_t sender_id, const std::string& token) {
  mtg::SetSenderIdResponse message;
  message.set_sender_id(sender_id);
  message.set_token(token);
  return Make(mtg::SENDER_ID_RESPONSE, message);
}

ConfigRequest ConfigRequestBuilder::AlreadyConnected() {
  return ConfigRequest{mtg::ALREADY_CONNECTED_ERROR, std::string(), false};
}

// The body is the protobuf encoding of field 1 as a varint with value 1, written by hand so that
// one method serves several message types; the caller picks the type.
ConfigRequest ConfigRequestBuilder::Mt4Request(int32_t message_type) {
  return ConfigRequest{message_type, std::string("\x08\x01", 2), false};
}

// The recipient id and token are the builder's own, copied into the body. They are separate from
// the sender id and token in the frame header, which Send leaves at their defaults.
ConfigRequest ConfigRequestBuilder::ConfigurationRequest() const {
  mtg::ConfigurationRequest message;
  message.set_recipient_id(recipient_id_);
  message.set_recipient_token(recipient_token_);
  return Make(mtg::CONFIGURATION_REQUEST, message);
}

// The old name is written even when empty, unlike in AddOrUpdateFloatingLeverageRule. Assigning
// through the mutable accessor copies the engine and marks the submessage as present, even if the
// engine holds nothing but defaults.
ConfigRequest ConfigRequestBuilder::AddOrUpdateMatchingEngine(const std::string& old_name,
                                                              const mtg::MatchingEngine& engine) const {
  mtg::AddOrUpdateMatchingEngineRequest message;
  message.set_old_name(old_name);
  *message.mutable_matching_engine() = engine;
  message.set_recipient_id(recipient_id_);
  message.set_recipient_token(recipient_token_);
  return Make(mtg::ADD_OR_UPDATE_MATCHING_ENGINE_REQUEST, message);
}

ConfigRequest ConfigRequestBuilder::RemoveMatchingEngine(const std::string& name) const {
  mtg::RemoveMatchingEngineRequest message;
  message.set_name(name);
  message.set_recipient_id(recipient_id_);
  message.set_recipient_token(recipient_token_);
  return Make(mtg::REMOVE_MATCHING_ENGINE_REQUEST, message);
}

ConfigRequest ConfigRequestBuilder::AddOrUpdateSymbolParameter(const std::string& symbol,
                                                               const mtg::Parameter& parameter) const {
  mtg::AddOrUpdateSymbolParameterRequest message;
  message.set_symbol_name(symbol);
  *message.mutable_parameter() = parameter;
  message.set_recipient_id(recipient_id_);
  message.set_recipient_token(recipient_token_);
  return Make(mtg::ADD_OR_UPDATE_SYMBOL_PARAMETER_REQUEST, message);
}

ConfigRequest ConfigRequestBuilder::RemoveSymbolParameter(const std::string& symbol, const std::string& name) const {
  mtg::RemoveSymbolParameterRequest message;
  message.set_symbol_name(symbol);
  message.set_parameter_name(name);
  message.set_recipient_id(recipient_id_);
  message.set_recipient_token(recipient_token_);
  return Make(mtg::REMOVE_SYMBOL_PARAMETER_REQUEST, message);
}

ConfigRequest ConfigRequestBuilder::AddOrUpdateParameter(const mtg::Parameter& parameter) const {
  mtg::AddOrUpdateParameterRequest message;
  *message.mutable_parameter() = parameter;
  message.set_recipient_id(recipient_id_);
  message.set_recipient_token(recipient_token_);
  return Make(mtg::ADD_OR_UPDATE_PARAMETER_REQUEST, message);
}

ConfigRequest ConfigRequestBuilder::RemoveParameter(const std::string& name) const {
  mtg::RemoveParameterRequest message;
  message.set_parameter_name(name);
  message.set_recipient_id(recipient_id_);
  message.set_recipient_token(recipient_token_);
  return Make(mtg::REMOVE_PARAMETER_REQUEST, message);
}

ConfigRequest ConfigRequestBuilder::SetVerbosity(bool verbose) const {
  mtg::SetVerbosityRequest message;
  message.set_verbose(verbose);
  message.set_recipient_id(recipient_id_);
  message.set_recipient_token(recipient_token_);
  return Make(mtg::SET_VERBOSITY_REQUEST, message);
}

ConfigRequest ConfigRequestBuilder::AddOrUpdateHedgingMultiplierColour(uint32_t colour, int32_t multiplier) const {
  mtg::AddOrUpdateHedgingMultiplierColourRequest message;
  message.set_colour(colour);
  message.set_multiplier(multiplier);
  message.set_recipient_id(recipient_id_);
  message.set_recipient_token(recipient_token_);
  return Make(mtg::ADD_OR_UPDATE_HEDGING_MULTIPLIER_COLOUR_REQUEST, message);
}

ConfigRequest ConfigRequestBuilder::DeleteHedgingMultiplierColour(uint32_t colour) const {
  mtg::DeleteHedgingMultiplierColourRequest message;
  message.set_colour(colour);
  message.set_recipient_id(recipient_id_);
  message.set_recipient_token(recipient_token_);
  return Make(mtg::DELETE_HEDGING_MULTIPLIER_COLOUR_REQUEST, message);
}

ConfigRequest ConfigRequestBuilder::AddHedgingMultiplierConfig(const mtg::HedgingMultiplierConfig& config) const {
  mtg::AddHedgingMultiplierConfigRequest message;
  *message.mutable_config() = config;
  message.set_recipient_id(recipient_id_);
  message.set_recipient_token(recipient_token_);
  return Make(mtg::ADD_HEDGING_MULTIPLIER_CONFIG_REQUEST, message);
}

ConfigRequest ConfigRequestBuilder::DeleteHedgingMultiplierConfig(const mtg::HedgingMultiplierConfig& config) const {
  mtg::DeleteHedgingMultiplierConfigRequest message;
  *message.mutable_config() = config;
  message.set_recipient_id(recipient_id_);
  message.set_recipient_token(recipient_token_);
  return Make(mtg::DELETE_HEDGING_MULTIPLIER_CONFIG_REQUEST, message);
}

// The login and multiplier go into a nested config message, which the first mutable_config call
// creates. The matching delete request carries the login at its top level instead.
ConfigRequest ConfigRequestBuilder::AddOrUpdateHedgingMultiplierPerLogin(uint64_t login, int32_t multiplier) const {
  mtg::AddOrUpdateHedgingMultiplierPerLoginRequest message;
  message.mutable_config()->set_login(login);
  message.mutable_config()->set_multiplier(multiplier);
  message.set_recipient_id(recipient_id_);
  message.set_recipient_token(recipient_token_);
  return Make(mtg::ADD_OR_UPDATE_HEDGING_MULTIPLIER_PER_LOGIN_CONFIG_REQUEST, message);
}

ConfigRequest ConfigRequestBuilder::DeleteHedgingMultiplierPerLogin(uint64_t login) const {
  mtg::DeleteHedgingMultiplierPerLoginRequest message;
  message.set_login(login);
  message.set_recipient_id(recipient_id_);
  message.set_recipient_token(recipient_token_);
  return Make(mtg::DELETE_HEDGING_MULTIPLIER_PER_LOGIN_CONFIG_REQUEST, message);
}

ConfigRequest ConfigRequestBuilder::ClearConfiguration() const {
  mtg::ClearConfigurationRequest message;
  message.set_recipient_id(recipient_id_);
  message.set_recipient_token(recipient_token_);
  return Make(mtg::CLEAR_CONFIGURATION_REQUEST, message);
}

// Carries the recipient token but no recipient id, unlike its neighbours.
ConfigRequest ConfigRequestBuilder::GetConfigFile() const {
  mtg::GetConfigFileRequest message;
  message.set_recipient_token(recipient_token_);
  return Make(mtg::GET_CONFIG_FILE_REQUEST, message);
}

ConfigRequest ConfigRequestBuilder::AddOrUpdateFloatingLeverageRule(const std::string& old_name,
                                                                    const mtg::FloatingLeverageRule& rule) const {
  mtg::AddOrUpdateFloatingLeverageRule message;
  // An empty old name leaves the field unset instead of sending an empty string.
  if (!old_name.empty()) message.set_old_name(old_name);
  *message.mutable_rule() = rule;
  message.set_recipient_id(recipient_id_);
  message.set_recipient_token(recipient_token_);
  return Make(mtg::ADD_OR_UPDATE_FLOATING_LEVERAGE_RULE_REQUEST, message);
}

ConfigRequest ConfigRequestBuilder::DeleteFloatingLeverageRule(const std::string& name) const {
  mtg::DeleteFloatingLeverageRule message;
  message.set_name(name);
  message.set_recipient_id(recipient_id_);
  message.set_recipient_token(recipient_token_);
  return Make(mtg::DELETE_FLOATING_LEVERAGE_RULE_REQUEST, message);
}

ConfigRequest ConfigRequestBuilder::AddFloatingLeverageSymbolGroup(const std::string& group) const {
  mtg::AddFloatingLeverageSymbolGroupRequest message;
  message.set_symbol_group(group);
  message.set_recipient_id(recipient_id_);
  message.set_recipient_token(recipient_token_);
  return Make(mtg::ADD_FLOATING_LEVERAGE_SYMBOL_GROUP_REQUEST, message);
}

ConfigRequest ConfigRequestBuilder::DeleteFloatingLeverageSymbolGroup(const std::string& group) const {
  mtg::DeleteFloatingLeverageSymbolGroupRequest message;
  message.set_symbol_group(group);
  message.set_recipient_id(recipient_id_);
  message.set_recipient_token(recipient_token_);
  return Make(mtg::DELETE_FLOATING_LEVERAGE_SYMBOL_GROUP_REQUEST, message);
}

ConfigRequest ConfigRequestBuilder::ForceUpdateFloatingLeverageRule(const std::string& name) const {
  mtg::ForceUpdateFloatingLeverageRuleRequest message;
  message.set_name(name);
  message.set_recipient_id(recipient_id_);
  message.set_recipient_token(recipient_token_);
  return Make(mtg::FORCE_UPDATE_FLOATING_LEVERAGE_RULE_REQUEST, message);
}

// The declared type and the value field that is filled must agree, since the message carries them
// separately. The same holds for the three builders that follow.
mtg::Parameter ConfigRequestBuilder::StringParameter(const std::string& name, const std::string& value) {
  mtg::Parameter parameter;
  parameter.set_name(name);
  parameter.set_type(mtg::STRING);
  parameter.set_string_value(value);
  return parameter;
}
mtg::Parameter ConfigRequestBuilder::IntegerParameter(const std::string& name, int64_t value) {
  mtg::Parameter parameter;
  parameter.set_name(name);
  parameter.set_type(mtg::INTEGER);
  parameter.set_int_value(value);
  return parameter;
}
mtg::Parameter ConfigRequestBuilder::DoubleParameter(const std::string& name, double value) {
  mtg::Parameter parameter;
  parameter.set_name(name);
  parameter.set_type(mtg::DOUBLE);
  parameter.set_double_value(value);
  return parameter;
}
mtg::Parameter ConfigRequestBuilder::BooleanParameter(const std::string& name, bool value) {
  mtg::Parameter parameter;
  parameter.set_name(name);
  parameter.set_type(mtg::BOOLEAN);
  parameter.set_bool_value(value);
  return parameter;
}

// ---------------------------------------------------------------------------------------------------
// Answers

std::string CheckAnswer(const ConfigRequest& request, uint64_t request_id, const ConfigFrame& answer,
                        ConfigAnswer* parsed) {
  // An answer's type is its request's type plus one, so a request of type 20 expects 21; a
  // heartbeat is answered by another heartbeat. The function returns the first mismatch as text,
  // or an empty string when the answer fits.
  const int32_t expected_type = request.message_type == mtg::HEARTBEAT ? mtg::HEARTBEAT : request.message_type + 1;
  if (answer.message_type != expected_type) {
    return "answer type " + std::to_string(answer.message_type) + ", expected " + std::to_string(expected_type);
  }
  if (answer.request_id != request_id) {
    return "answer id " + std::to_string(answer.request_id) + ", expected " + std::to_string(request_id);
  }
  // Filled locally and handed over at the very end, so the caller's object stays untouched when a
  // check fails.
  ConfigAnswer content;
  if (request.message_type == mtg::HEARTBEAT) {
    if (!answer.body.empty()) return "a heartbeat answer with a body";
  } else if (answer.message_type == mtg::CONFIGURATION_RESPONSE) {
    mtg::ConfigurationResponse response;
    if (!response.ParseFromString(answer.body)) return "answer body does not parse";
    // A configuration request exists to fetch the snapshot, so one must be present here and the
    // omit flag is not consulted.
    if (!response.has_configuration()) return "configuration answer without a snapshot";
    content.result = response.result();
    content.configuration = response.configuration();
  } else if (answer.message_type == mtg::GET_CONFIG_FILE_RESPONSE) {
    mtg::GetConfigFileResponse response;
    if (!response.ParseFromString(answer.body)) return "answer body does not parse";
    content.result = response.result();
    content.config_file = response.config_file();
  } else {
    // Every other answer has the common shape: result, then the optional snapshot.
    mtg::SetVerbosityResponse response;
    // Parsing with one concrete type works for the other responses because protobuf matches fields
    // by number and wire type, not by message name. An answer type with a different shape needs
    // its own branch above.
    if (!response.ParseFromString(answer.body)) return "answer body does not parse";
    content.result = response.result();
    if (response.has_configuration()) content.configuration = response.configuration();
    // The snapshot must be present exactly when the request did not ask to omit it; both
    // directions are checked, so a client that ignores the flag is noticed.
    if (request.omit_configuration && content.configuration) return "a snapshot the request asked to omit";
    if (!request.omit_configuration && !content.configuration) return "answer without a snapshot";
  }
  // A heartbeat has no result to read, so its content still holds the default and must not be
  // judged.
  if (request.message_type != mtg::HEARTBEAT && content.result == mtg::INVALID_PROTOCOL) {
    return "INVALID_PROTOCOL was sent";
  }
  if (parsed) *parsed = std::move(content);
  return std::string();
}

// ---------------------------------------------------------------------------------------------------
// The server

struct ConfigServerPeer::Impl {
  using Stream = asio::ssl::stream<tcp::socket>;

  // One TLS connection. Its handlers capture a shared pointer to it, which keeps it alive while an
  // operation is pending even after the owner's list has dropped it. It must therefore be held by
  // a shared_ptr before Start is called, as Accept does.
  class Session : public std::enable_shared_from_this<Session> {
   public:
    Session(Stream stream, Impl& owner) : stream_(std::move(stream)), owner_(owner) {}

    void Start() {
      stream_.async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](const error_code& e) {
        // A failed handshake counts as neither accepted nor closed, because the session never
        // became open.
        if (e) {
          ++self->owner_.failed_handshakes_;
          error_code ignored;
          self->stream_.lowest_layer().close(ignored);
          return;
        }
        self->open_ = true;
        ++self->owner_.accepted_;
        self->Read();
      });
    }

    // Asio allows one composed write at a time on a stream, so data queues in the outbox. A size
    // of one after the push means that no write was running and this call starts it; otherwise the
    // running write's completion goes on to the new entry. Before the handshake completes, or
    // after End, the data is dropped.
    void Send(std::shared_ptr<std::string> data) {
      if (!open_) return;
      outbox_.push_back(std::move(data));
      if (outbox_.size() == 1) SendNext();
    }

    void End() {
      if (!open_) return;
      // Cleared before the shutdown starts, so the pending read, which then ends with an error,
      // does not count the same close a second time. A repeated End returns at the check above for
      // the same reason.
      open_ = false;
      ++owner_.closed_;
      stream_.async_shutdown([self = shared_from_this()](const error_code&) {
        error_code ignored;
        self->stream_.lowest_layer().close(ignored);
      });
    }

    bool IsOpen() const { return open_; }

   private:
    void Read() {
      stream_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](const error_code& e, size_t n) {
        // The client's own close arrives here as an error too. It is counted just when End has not
        // already done so.
        if (e) {
          error_code ignored;
          self->stream_.lowest_layer().close(ignored);
          if (self->open_) {
            self->open_ = false;
            ++self->owner_.closed_;
          }
          return;
        }
        // The bytes are copied out before the next read starts, because that read reuses the same
        // buffer.
        self->pending_.append(self->buffer_.data(), n);
        self->Unframe();
        self->Read();
      });
    }

    // Cuts whole frames off the front of what arrived.
    void Unframe() {
      while (pending_.size() >= 5) {
        if (static_cast<uint8_t>(pending_[0]) != 0x0D) {
          pending_.clear();  // out of step: the tests look at the frames, not at garbage
          return;
        }
        // Rebuilds the size that EncodeConfigFrame wrote, lowest byte first. The cast to an
        // unsigned byte prevents sign extension: 0x80 as a signed char would otherwise fill the
        // upper bits with ones.
        uint32_t header_size = 0;
        for (int i = 0; i < 4; ++i) header_size |= uint32_t{static_cast<uint8_t>(pending_[1 + i])} << (8 * i);
        if (pending_.size() < 5 + header_size) return;
        ::protobuf::Header header;
        if (!header.ParseFromArray(pending_.data() + 5, static_cast<int>(header_size))) {
          pending_.clear();
          return;
        }
        // The body's size is known once the header is parsed, so a frame with an incomplete body
        // has its header parsed again after the next read. With a 20-byte header and a 100-byte
        // body the total is 125; if 130 bytes are pending, 5 stay for the next frame.
        const size_t total = 5 + header_size + header.body_size();
        if (pending_.size() < total) return;
        ConfigFrame frame;
        frame.message_type = header.message_type();
        frame.sender_id = header.sender_id();
        frame.request_id = header.request_id();
        frame.token = header.token();
        if (header.has_omit_configuration()) frame.omit_configuration = header.omit_configuration();
        frame.body = pending_.substr(5 + header_size, header.body_size());
        pending_.erase(0, total);
        // The list is shared with the threads that call Frames and the waiting methods, while the
        // pending bytes belong to the loop and need no lock.
        std::lock_guard lock(owner_.frames_mutex_);
        owner_.frames_.push_back(std::move(frame));
      }
    }

    // The front entry stays in the outbox until its write completes, since Asio does not copy the
    // buffer. After an error nothing is popped, so later sends just queue and start no further
    // write on the failed stream.
    void SendNext() {
      asio::async_write(stream_, asio::buffer(*outbox_.front()), [self = shared_from_this()](const error_code& e, size_t) {
        if (e) return;
        self->outbox_.pop_front();
        if (!self->outbox_.empty()) self->SendNext();
      });
    }

    Stream stream_;
    Impl& owner_;
    bool open_ = false;
    std::array<char, 64 * 1024> buffer_ = {};
    std::string pending_;
    std::deque<std::shared_ptr<std::string>> outbox_;
  };

  Impl(uint16_t port, std::optional<TestCertificate> certificate) : ssl_context_(asio::ssl::context::tls_server) {
    // Without a certificate from the caller, a fresh authority issues one that is valid for both
    // the name localhost and the address 127.0.0.1. With a caller's certificate the CA text stays
    // empty.
    if (!certificate) {
      TestCertificateAuthority authority("oxel test configuration CA");
      if (!authority.IsValid()) return;
      ca_pem_ = authority.CertificatePem();
      certificate = authority.Issue("localhost", {"localhost"}, {"127.0.0.1"});
    }
    error_code e;
    ssl_context_.use_certificate_chain(asio::buffer(certificate->certificate_pem), e);
    if (!e) ssl_context_.use_private_key(asio::buffer(certificate->private_key_pem), asio::ssl::context::pem, e);
    // Covers a bad chain, a bad key and a failed Issue, whose texts are empty. The constructor
    // then returns before Listen, and callers learn of it through IsListening, not through an
    // exception.
    if (e) return;
    if (!loop_.Listen(port, true)) return;
    Accept();
    loop_.Run();
  }

  ~Impl() { Stop(); }

  // Takes one connection and then queues itself for the next; an error, such as a closed acceptor,
  // ends the chain. Sessions that have ended stay in the list until Stop, so users of the list
  // must check whether a session is open.
  void Accept() {
    loop_.Acceptor().async_accept([this](const error_code& e, tcp::socket socket) {
      if (e) return;
      auto session = std::make_shared<Session>(Stream(std::move(socket), ssl_context_), *this);
      session->Start();
      sessions_.push_back(std::move(session));
      Accept();
    });
  }

  template <typename Step>
  void RunOnServer(Step step) {
    loop_.RunOnServer(step);
  }

  // Walks from the latest accepted session back to the first open one, so after a reconnect the
  // data goes to the new connection. With none open the bytes are dropped. The step captures by
  // reference and so relies on RunOnServer not returning before it has run.
  void SendToNewest(std::shared_ptr<std::string> bytes) {
    RunOnServer([&] {
      for (auto it = sessions_.rbegin(); it != sessions_.rend(); ++it) {
        if ((*it)->IsOpen()) {
          (*it)->Send(bytes);
          return;
        }
      }
    });
  }

  // Reached from both the public Stop and the destructor. Clearing the list gives up the owner's
  // references; a session still in its closing exchange lives on through its handler.
  void Stop() {
    loop_.Stop([this] {
      for (auto& session : sessions_) session->End();
      sessions_.clear();
    });
  }

  std::atomic<size_t> accepted_{0};
  std::atomic<size_t> closed_{0};
  std::atomic<size_t> failed_handshakes_{0};
  // Atomic because Send may be called from several threads at once; the first request gets 1000.
  std::atomic<uint64_t> next_request_id_{1000};
  mutable std::mutex frames_mutex_;
  std::vector<ConfigFrame> frames_;
  std::string ca_pem_;
  // Declared before the sessions so that it is destroyed after them: their sockets were accepted
  // through this loop and must not outlive it.
  LoopbackServerLoop loop_;
  asio::ssl::context ssl_context_;
  std::list<std::shared_ptr<Session>> sessions_;
};

ConfigServerPeer::ConfigServerPeer(uint16_t port, std::optional<TestCertificate> certificate)
    : impl_(std::make_unique<Impl>(port, std::move(certificate))) {}
ConfigServerPeer::~ConfigServerPeer() = default;

bool ConfigServerPeer::IsListening() const { return impl_->loop_.IsListening(); }
uint16_t ConfigServerPeer::Port() const { return impl_->loop_.Port(); }
// The reference points into the server object and is valid as long as that lives. The text is set
// during construction and not changed afterwards, so it is read without a lock.
const std::string& ConfigServerPeer::CaCertificatePem() const { return impl_->ca_pem_; }

bool ConfigServerPeer::WriteCaFile(const std::string& path) const {
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool written = fwrite(impl_->ca_pem_.data(), 1, impl_->ca_pem_.size(), file) == impl_->ca_pem_.size();
  // The file is closed even after a short write, and the result of fclose counts because buffered
  // data may fail to reach the disk until then.
  return fclose(file) == 0 && written;
}

size_t ConfigServerPeer::AcceptedCount() const { return impl_->accepted_; }
size_t ConfigServerPeer::ClosedCount() const { return impl_->closed_; }
size_t ConfigServerPeer::FailedHandshakeCount() const { return impl_->failed_handshakes_; }
// The counts are totals since construction, here and in the two waits below. To wait for a
// reconnect after one connection, ask for 2, not 1.
bool ConfigServerPeer::WaitForAccepted(size_t count, std::chrono::milliseconds timeout) const {
  return PollUntil([&] { return AcceptedCount() >= count; }, timeout);
}
bool ConfigServerPeer::WaitForClosed(size_t count, std::chrono::milliseconds timeout) const {
  return PollUntil([&] { return ClosedCount() >= count; }, timeout);
}
bool ConfigServerPeer::WaitForFailedHandshakes(size_t count, std::chrono::milliseconds timeout) const {
  return PollUntil([&] { return FailedHandshakeCount() >= count; }, timeout);
}

std::vector<ConfigFrame> ConfigServerPeer::Frames() const {
  std::lock_guard lock(impl_->frames_mutex_);
  return impl_->frames_;
}

size_t ConfigServerPeer::FrameCount() const {
  std::lock_guard lock(impl_->frames_mutex_);
  return impl_->frames_.size();
}

bool ConfigServerPeer::WaitForFrames(size_t count, std::chrono::milliseconds timeout) const {
  return PollUntil([&] { return FrameCount() >= count; }, timeout);
}

// Polls the recorded frames from index `from` on and returns a copy of the first match, or nothing
// at the timeout. The predicate runs with the frames mutex held, so it must not call Frames or
// FrameCount, which would lock the same mutex again.
std::optional<ConfigFrame> ConfigServerPeer::WaitForFrame(const std::function<bool(const ConfigFrame&)>& match,
                                                          size_t from, std::chrono::milliseconds timeout) const {
  std::optional<ConfigFrame> found;
  PollUntil(
      [&] {
        std::lock_guard lock(impl_->frames_mutex_);
        for (size_t i = from; i < impl_->frames_.size(); ++i) {
          if (match(impl_->frames_[i])) {
            found = impl_->frames_[i];
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

// Returns the id whether or not a connection was open to take the request, so the id alone does
// not prove delivery.
uint64_t ConfigServerPeer::Send(const ConfigRequest& request) {
  ConfigFrame frame;
  frame.message_type = request.message_type;
  frame.request_id = impl_->next_request_id_++;
  frame.body = request.body;
  if (request.omit_configuration) frame.omit_configuration = true;
  SendBytes(EncodeConfigFrame(frame));
  return frame.request_id;
}

// Sends the bytes unframed and unchecked, which lets a test deliver a broken frame or several
// frames in one write.
void ConfigServerPeer::SendBytes(const std::string& bytes) {
  impl_->SendToNewest(std::make_shared<std::string>(bytes));
}

std::optional<ConfigFrame> ConfigServerPeer::Exchange(const ConfigRequest& request, std::chrono::milliseconds timeout,
                                                      uint64_t* request_id) {
  // Counted before sending, so an answer that arrives at once is still inside the searched range,
  // while older frames are skipped. With 3 frames recorded, the search starts at index 3.
  const size_t from = FrameCount();
  const uint64_t id = Send(request);
  // Stored before the wait, so the caller has the id even when no answer comes.
  if (request_id) *request_id = id;
  return WaitForFrame([id](const ConfigFrame& frame) { return frame.request_id == id; }, from, timeout);
}

// Ends the open sessions but keeps accepting, so a client can reconnect; Stop is the call that
// ends the service.
void ConfigServerPeer::CloseAll() {
  impl_->RunOnServer([&] {
    for (auto& session : impl_->sessions_) session->End();
  });
}

void ConfigServerPeer::Stop() { impl_->Stop(); }

}  // namespace oxel::peers
