/*
 * Holds a JSON configuration document that is read by dotted path and changed in transactions.
 * LocalConfiguration forwards to LocalConfigurationImpl, which keeps the committed document, a
 * working copy and a queue of recorded changes. BeginChanges makes the copy, setters alter it, and
 * CommitChanges writes the file, swaps the copy in, takes a new version and delivers the queue to
 * subscribers and the remote publisher; DiscardChanges drops copy and queue. BeginChanges leaves
 * the mutex locked, so a transaction must stay on one thread while other threads wait.
 */
#include "oxel/config_store/local_configuration.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "oxel/core/json_numbers.h"
#include "oxel/core/logger.h"
#include "oxel/core/string_utils.h"
#include "oxel/core/timestamped_id.h"

namespace oxel::configuration {

namespace {

using Document = rapidjson::Document;
using Value = rapidjson::Value;

// Parse flags of every configuration text: strict JSON with its nesting kept on the heap. Every number
// is read exactly from its text (core::ParseJsonExactly), so a saved double reads back as itself.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag;
// Bytes of the text quoted after the offset of a walk error.
constexpr size_t kErrorContextLength = 10;
// Buffer of the file writes.
constexpr size_t kWriteBufferSize = 8192;

// The whole document as pretty text (four spaces per level); false when a value has no JSON form.
bool RenderPretty(const Value& value, std::string& text) {
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  // RapidJSON's writer refuses NaN and infinity, which ends the walk with false. The output
  // argument is assigned only after a complete walk.
  if (!value.Accept(writer)) return false;
  text.assign(buffer.GetString(), buffer.GetSize());
  return true;
}

// The compact text without any whitespace; false when a value has no JSON form.
bool RenderCompact(const Value& value, std::string& text) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  if (!value.Accept(writer)) return false;
  text.assign(buffer.GetString(), buffer.GetSize());
  return true;
}

const char* BoolText(bool value) { return value ? "true" : "false"; }

// The first member of `object` called `name` (compared byte for byte), or null. Members are visited by
// position: the member iterators of this RapidJSON compare ambiguously under C++20.
Value* FindFirstMember(Value& object, const std::string& name) {
  // Scalars and arrays have no members, so a name applied to them is reported like a missing one
  // and callers need no test of their own.
  if (!object.IsObject()) return nullptr;
  // RapidJSON keeps duplicate names, so the order of the search matters: the first one wins and
  // later ones cannot be reached by name.
  for (rapidjson::SizeType i = 0; i < object.MemberCount(); ++i) {
    auto& member = *(object.MemberBegin() + i);
    if (member.name.GetStringLength() == name.size() &&
        std::memcmp(member.name.GetString(), name.data(), name.size()) == 0) {
      return &member.value;
    }
  }
  return nullptr;
}

// Value bytes as they travel in the change records: little-endian, which is this machine's order.
template <typename T>
std::vector<uint8_t> ValueBytes(T value) {
  // The 32-bit value 3 becomes 03 00 00 00. The result has exactly the size of T, so the type
  // argument decides the record's length.
  std::vector<uint8_t> bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

}  // namespace

// The texts end up in the log lines of the setters and of GetArraySize. The return after the
// switch covers a value outside the enumeration.
const char* ToReasonText(PathLookupResult result) {
  switch (result) {
    case PathLookupResult::kFound:
      return "no errors";
    case PathLookupResult::kPathNotFound:
      return "path not found";
    case PathLookupResult::kInvalidArrayIndex:
      return "invalid array index";
    case PathLookupResult::kNameNotFound:
      return "name not found";
    case PathLookupResult::kPathLeadsToArray:
      return "path leads to array";
  }
  return "unknown";
}

// The writer used when the constructor gets none. Opening with "w" empties an existing file at
// once, so callers must have the complete text ready before they call.
bool WriteConfigurationText(const std::string& filename, std::string_view contents) {
  std::FILE* file = std::fopen(filename.c_str(), "w");
  if (!file) {
    log::Log(log::Severity::kError, "cannot open file '%s'", filename.c_str());
    return false;
  }
  // setvbuf() has to come before any other operation on the stream. Each later step runs only if
  // the earlier ones succeeded, except the close, which stands first in its expression so that the
  // stream is closed after a failure too.
  bool written = std::setvbuf(file, nullptr, _IOFBF, kWriteBufferSize) == 0;
  written = written && std::fwrite(contents.data(), 1, contents.size(), file) == contents.size();
  written = written && std::fflush(file) == 0;
  // The close reports the last buffered write; its result counts like every other.
  written = (std::fclose(file) == 0) && written;
  if (!written) {
    log::Log(log::Severity::kError, "cannot write to file '%s'", filename.c_str());
    return false;
  }
  return true;
}

// Public methods that touch the document take the mutex themselves, while the private helpers
// expect it to be held. Getters read the committed document even during a transaction; setters
// work on the copy and are refused outside one. Handlers and the writer are called with the mutex
// held, so a slow one holds up the other threads.
class LocalConfigurationImpl : core::NonCopyable {
 public:
  LocalConfigurationImpl(std::string filename, std::shared_ptr<ITransportServer> transport_server,
                         ConfigurationWriter writer);
  ~LocalConfigurationImpl();

  void SubscribeForUpdates(const std::string& name, std::shared_ptr<IConfigurationUpdatesHandler> handler);
  void AddPublicSection(const std::string& section);
  bool InitFromFile(IConfigurationValueReceiver* receiver, ILocalConfiguration* facade);
  bool SaveToFile(const std::string& configuration);
  std::string GetConfiguration(const std::string& section, uint64_t& version);
  uint64_t GetVersion();
  bool ParameterExists(const std::string& path, const std::string& name);
  bool GetBoolParameter(const std::string& path, const std::string& name, bool& value);
  bool GetIntParameter(const std::string& path, const std::string& name, int64_t& value);
  bool GetUIntParameter(const std::string& path, const std::string& name, uint64_t& value);
  bool GetDoubleParameter(const std::string& path, const std::string& name, double& value);
  bool GetStringParameter(const std::string& path, const std::string& name, std::string& value);
  bool GetArraySize(const std::string& path, uint64_t& count);

  bool BeginChanges(uint64_t expected_version);
  bool SetBoolParameter(const std::string& path, const std::string& name, bool value);
  bool SetIntParameter(const std::string& path, const std::string& name, int64_t value);
  bool SetUIntParameter(const std::string& path, const std::string& name, uint64_t value);
  bool SetDoubleParameter(const std::string& path, const std::string& name, double value);
  bool SetStringParameter(const std::string& path, const std::string& name, const std::string& value);
  bool AddObject(const std::string& path, const std::string& name);
  bool AddArray(const std::string& path, const std::string& name);
  bool RemoveFromArray(const std::string& path, uint64_t index);
  bool AddObjectToArray(const std::string& path);
  bool AddBoolToArray(const std::string& path, bool value);
  bool AddIntToArray(const std::string& path, int64_t value);
  bool AddUIntToArray(const std::string& path, uint64_t value);
  bool AddDoubleToArray(const std::string& path, double value);
  bool AddStringToArray(const std::string& path, const std::string& value);
  bool CommitChanges();
  void DiscardChanges();
  void OnDisconnectedFromRemoteSource();
  std::string ToJsonString();

 private:
  // Walks `path` and `name` from the root of `document`; on kFound `value` is the value addressed,
  // on kNameNotFound the object that would hold the name.
  PathLookupResult GetConfigObject(const std::string& path, const std::string& name, Value& document,
                                   bool allow_array, bool log, Value*& value) const;
  // Parses and installs a configuration text; shared by InitFromFile and SaveToFile, which hold
  // the lock and have checked that nothing is loaded yet.
  bool Init(const std::string& configuration, IConfigurationValueReceiver* receiver, ILocalConfiguration* facade);
  bool StartTransportServer(ILocalConfiguration* facade);
  // The committed document after a successful read walk; null (logged) otherwise.
  const Value* FindForRead(const std::string& path, const std::string& name, const char* missing_format);

  // Applies a setter to the working copy: `is_kind` tests an existing member, `assign` replaces its
  // value, `make` builds the value of a new member. `failure` logs the setter's failure line.
  template <typename IsKind, typename Assign, typename Make, typename Failure>
  bool SetParameter(const std::string& path, const std::string& name, ConfigurationValueType type,
                    std::vector<uint8_t> bytes, const char* wrong_kind_format, IsKind is_kind, Assign assign,
                    Make make, Failure failure);
  // Appends `make()` to the array at `path` of the working copy. `failure` logs with a reason.
  template <typename Make, typename Failure>
  bool AppendToArray(const std::string& path, ConfigurationValueType type, std::vector<uint8_t> bytes, Make make,
                     Failure failure);
  bool AddContainer(const std::string& path, const std::string& name, ConfigurationValueType type,
                    const char* failure_format);
  // Records a change whose value bytes are already in the value store.
  void Record(const std::string& path, const std::string& name, ConfigurationValueType type,
              ConfigurationOperation operation, const uint8_t* value, uint64_t size);
  // Copies `bytes` into the value store; false when it cannot hand out the memory.
  bool Store(const std::vector<uint8_t>& bytes, const uint8_t*& stored);
  void NotifySubscribers();
  void ReleaseTransactionHold();

  // Recursive because the thread that owns a transaction holds it between calls and locks it again
  // in each setter, and because handlers may call back from a delivery.
  mutable std::recursive_mutex mutex_;
  std::string filename_;
  // The committed state; replaced as a whole by a load or a commit and not edited in place.
  Document document_;
  // Meaningful only while a transaction is open and an empty object otherwise.
  Document working_;
  bool transaction_in_progress_ = false;
  // Needed by the destructor, since a mutex may be unlocked only by the thread that locked it.
  std::thread::id transaction_owner_;
  // kInvalidVersion means that nothing is loaded: the typed getters are refused then, and only in
  // that state may a configuration be loaded.
  uint64_t current_version_ = kInvalidVersion;
  std::shared_ptr<ITransportServer> transport_server_;
  // Changes of the open transaction in call order. Their value pointers lead into value_store_, so
  // the queue must be emptied or delivered before that store is reset.
  std::deque<ConfigurationChange> changes_;
  // Each handler with the prefix that is put before the paths reported to it.
  std::vector<std::pair<std::string, std::shared_ptr<IConfigurationUpdatesHandler>>> subscribers_;
  DataBuffer value_store_;
  // Top-level names that GetConfiguration may hand out; an empty entry stands for the whole
  // document.
  std::vector<std::string> public_sections_;
  std::shared_ptr<IRemoteConfigurationPublisher> protocol_handler_;
  ConfigurationWriter writer_;
};

// An empty writer is replaced by WriteConfigurationText, so writer_ can be called without a test.
LocalConfigurationImpl::LocalConfigurationImpl(std::string filename,
                                               std::shared_ptr<ITransportServer> transport_server,
                                               ConfigurationWriter writer)
    : filename_(std::move(filename)),
      transport_server_(std::move(transport_server)),
      protocol_handler_(CreateRemoteConfigurationPublisher()),
      writer_(writer ? std::move(writer) : ConfigurationWriter(WriteConfigurationText)) {
  // A new RapidJSON document is null, not an object. Starting as objects lets path walks and
  // ParameterExists work before a load, and lets BeginChanges(kInvalidVersion) build a
  // configuration from nothing.
  document_.SetObject();
  working_.SetObject();
}

LocalConfigurationImpl::~LocalConfigurationImpl() {
  // Only the opening thread holds the transaction's lock and may release it.
  if (transaction_in_progress_ && transaction_owner_ == std::this_thread::get_id()) ReleaseTransactionHold();
  // The publisher was given both this server and the facade that owns this object, so listening is
  // stopped before the members are destroyed.
  if (transport_server_) transport_server_->StopListening();
}

// Undoes the lock taken by BeginChanges, so it must run on the thread that opened the transaction.
// A caller with its own lock_guard still holds the mutex afterwards.
void LocalConfigurationImpl::ReleaseTransactionHold() {
  transaction_in_progress_ = false;
  mutex_.unlock();
}

// For path "Stp.1" and name "Password" the walk goes from the root to member "Stp", finds an
// array, reads "1" as an index, and looks up "Password" in that element. A piece is an index only
// when the value reached so far is an array; the final name is never read as one.
PathLookupResult LocalConfigurationImpl::GetConfigObject(const std::string& path, const std::string& name,
                                                         Value& document, bool allow_array, bool log,
                                                         Value*& value) const {
  std::vector<std::string> pieces;
  string::StringUtils::Split(path, pieces, '.');
  Value* current = &document;
  for (const auto& piece : pieces) {
    if (current->IsArray()) {
      uint64_t index = 0;
      if (!string::FromString(index, piece)) {
        if (log) OXEL_LOG_ERROR("cannot convert '%s' into array index [%s]", piece.c_str(), path.c_str());
        return PathLookupResult::kInvalidArrayIndex;
      }
      // Also catches an empty array, where no index is valid. The test must precede the access,
      // since RapidJSON only asserts the range.
      if (index >= current->Size()) {
        if (log) OXEL_LOG_ERROR("index %" PRIu64 " is out of bounds [%s]", index, path.c_str());
        return PathLookupResult::kInvalidArrayIndex;
      }
      current = &(*current)[static_cast<rapidjson::SizeType>(index)];
      continue;
    }
    if (Value* member = FindFirstMember(*current, piece)) {
      current = member;
      continue;
    }
    if (log) OXEL_LOG_ERROR("'%s' is not found in the path '%s'", piece.c_str(), path.c_str());
    return PathLookupResult::kPathNotFound;
  }
  // Concerns the value at the path, before the name is applied. A name that itself holds an array
  // is still found, and the callers' type tests have to refuse it.
  if (!allow_array && current->IsArray()) {
    if (log) OXEL_LOG_ERROR("path '%s' leads to array", path.c_str());
    return PathLookupResult::kPathLeadsToArray;
  }
  // Set before the name is looked up, so that kNameNotFound leaves the caller with the value that
  // was searched. The earlier returns do not touch the output.
  value = current;
  // An empty name addresses the value at the path itself, which is how array elements and arrays
  // are reached.
  if (name.empty()) return PathLookupResult::kFound;
  if (Value* member = FindFirstMember(*current, name)) {
    value = member;
    return PathLookupResult::kFound;
  }
  // Not logged here, because for a setter a missing name is the normal way to add a member;
  // readers log it themselves.
  return PathLookupResult::kNameNotFound;
}

// The name is not a filter: NotifySubscribers sends every change to each handler and only puts the
// name before the path.
void LocalConfigurationImpl::SubscribeForUpdates(const std::string& name,
                                                 std::shared_ptr<IConfigurationUpdatesHandler> handler) {
  std::lock_guard lock(mutex_);
  const auto& configuration_updates_handler = handler;
  if (OXEL_CHECK_FAILED(!configuration_updates_handler)) return;
  subscribers_.emplace_back(name, std::move(handler));
}

void LocalConfigurationImpl::AddPublicSection(const std::string& section) {
  std::lock_guard lock(mutex_);
  public_sections_.push_back(section);
}

// Loads once: it is refused as soon as a version is set. A file that cannot be read or parsed
// leaves the version invalid, so the call may be repeated.
bool LocalConfigurationImpl::InitFromFile(IConfigurationValueReceiver* receiver, ILocalConfiguration* facade) {
  std::lock_guard lock(mutex_);
  if (OXEL_CHECK_FAILED(filename_.empty())) return false;
  if (OXEL_CHECK_FAILED(current_version_ != kInvalidVersion)) return false;
  std::FILE* file = std::fopen(filename_.c_str(), "rb");
  // Only a regular file is read: a folder has no text, and a device or a pipe may never end.
  struct stat status = {};
  // fstat() asks about the stream already open, so the file tested is the one read. Clearing the
  // pointer sends a refused file through the same error branch as one that did not open.
  if (file && (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode))) {
    std::fclose(file);
    file = nullptr;
  }
  if (!file) {
    log::Log(log::Severity::kFatal, "cannot open configuration file [%s]", filename_.c_str());
    return false;
  }
  std::string text;
  char chunk[kWriteBufferSize];
  size_t read = 0;
  while ((read = std::fread(chunk, 1, sizeof(chunk), file)) > 0) text.append(chunk, read);
  // fread() returns 0 both at the end and on an error, and only ferror() tells them apart. It has
  // to be asked before the stream is closed.
  const bool read_failed = std::ferror(file) != 0;
  std::fclose(file);
  // Text read up to an error is dropped, not parsed as if it were the whole file.
  if (read_failed) {
    log::Log(log::Severity::kFatal, "cannot open configuration file [%s]", filename_.c_str());
    return false;
  }
  return Init(text, receiver, facade);
}

// Reads the text twice: first into a document, then as a stream of events for the receiver. Only
// when both succeed is the document installed, so a failure in either pass leaves the old state in
// place.
bool LocalConfigurationImpl::Init(const std::string& configuration, IConfigurationValueReceiver* receiver,
                                  ILocalConfiguration* facade) {
  if (OXEL_CHECK_FAILED(configuration.empty())) return false;
  Document parsed;
  const rapidjson::ParseResult result =
      core::ParseJsonDocumentExactly<kParseFlags>(parsed, configuration.data(), configuration.size());
  if (result.IsError()) {
    OXEL_LOG_ERROR("Error %d while parsing configuration file [%s]", static_cast<int>(result.Code()),
                   filename_.c_str());
    return false;
  }
  // Built for a null receiver as well, which is what SaveToFile passes.
  InternalConfigurationHandler handler(receiver);
  rapidjson::MemoryStream memory(configuration.data(), configuration.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(memory);
  const rapidjson::ParseResult walked = core::ParseJsonExactly<kParseFlags>(stream, handler);
  if (walked.IsError()) {
    // substr() throws when its start lies beyond the end, so the offset is limited to the size; an
    // error exactly at the end then quotes an empty string.
    const size_t offset = std::min(walked.Offset(), configuration.size());
    const std::string near = configuration.substr(offset, kErrorContextLength);
    log::Log(log::Severity::kError, "Error '%s' at offset %" PRIu64 " near '%s' ... [%s]",
             rapidjson::GetParseError_En(walked.Code()), static_cast<uint64_t>(offset), near.c_str(),
             filename_.c_str());
    return false;
  }
  document_.Swap(parsed);
  // The version must be set before serving starts, because GetConfiguration refuses requests while
  // it is invalid.
  current_version_ = core::NewTimestampedId();
  if (!StartTransportServer(facade)) {
    log::Log(log::Severity::kError, "cannot start transport server");
    return false;
  }
  return true;
}

bool LocalConfigurationImpl::StartTransportServer(ILocalConfiguration* facade) {
  // Having nothing to start counts as success. SaveToFile passes no facade and therefore does not
  // start the server.
  if (!transport_server_ || !facade) return true;
  if (OXEL_CHECK_FAILED(!protocol_handler_)) return false;
  return protocol_handler_->StartServing(*transport_server_, *facade);
}

// Takes a complete configuration text while none is loaded, writes it to the file and announces
// it. The file receives the document rendered anew with indentation, not the bytes passed in.
bool LocalConfigurationImpl::SaveToFile(const std::string& configuration) {
  std::lock_guard lock(mutex_);
  if (OXEL_CHECK_FAILED(current_version_ != kInvalidVersion)) return false;
  if (!Init(configuration, nullptr, nullptr)) {
    OXEL_LOG_ERROR("Init() failed");
    return false;
  }
  std::string text;
  bool saved = RenderPretty(document_, text);
  if (!saved) OXEL_LOG_ERROR("Accept() failed [%s]", filename_.c_str());
  // The writer is skipped when rendering failed, so an incomplete text does not reach the file.
  saved = saved && writer_(filename_, text);
  if (!saved) {
    log::Log(log::Severity::kError, "cannot save configuration into local cache [%s]", filename_.c_str());
    // A configuration that did not reach the file is not stored: the document stays unloaded.
    Document().Swap(document_);
    // The swap with a temporary freed the content and left a null value; ParameterExists expects
    // an object.
    document_.SetObject();
    current_version_ = kInvalidVersion;
    return false;
  }
  const auto subscribers = subscribers_;  // a handler may subscribe another one from its call
  // Called with the lock held but after the file is written, so a handler already sees the new
  // document and version.
  for (const auto& [name, handler] : subscribers) handler->OnConfigurationReplaced(current_version_);
  return true;
}

// On failure the text is empty and the version 0. The section is one top-level name compared as a
// whole; dots in it are not followed as a path.
std::string LocalConfigurationImpl::GetConfiguration(const std::string& section, uint64_t& version) {
  std::lock_guard lock(mutex_);
  version = 0;
  if (OXEL_CHECK_FAILED(current_version_ == kInvalidVersion)) return {};
  bool is_public = false;
  // An empty section asks for the whole document and passes only if an empty name was registered;
  // listing single sections does not open the rest.
  for (const auto& public_section : public_sections_) is_public = is_public || public_section == section;
  if (!is_public) {
    log::Log(log::Severity::kError, "remote source requested configuration section which is not public [%s]",
             section.c_str());
    return {};
  }
  const Value* value = &document_;
  if (!section.empty()) {
    value = FindFirstMember(document_, section);
    if (!value) {
      log::Log(log::Severity::kError, "section '%s' does not exist in the configuration file [%s]", section.c_str(),
               filename_.c_str());
      return {};
    }
  }
  std::string text;
  if (!RenderCompact(*value, text)) {
    OXEL_LOG_ERROR("Accept() failed [%s]", filename_.c_str());
    return {};
  }
  // Set last and under the same lock as the rendering, so the version belongs to exactly this
  // text.
  version = current_version_;
  return text;
}

uint64_t LocalConfigurationImpl::GetVersion() {
  std::lock_guard lock(mutex_);
  return current_version_;
}

// Accepts arrays and logs nothing, since a missing value is an ordinary answer here. It looks at
// the committed document, so a member added in an open transaction is not seen until the commit.
bool LocalConfigurationImpl::ParameterExists(const std::string& path, const std::string& name) {
  if (path.empty() && name.empty()) return false;
  std::lock_guard lock(mutex_);
  if (OXEL_CHECK_FAILED(!document_.IsObject())) return false;
  Value* value = nullptr;
  return GetConfigObject(path, name, document_, true, false, value) == PathLookupResult::kFound;
}

// The format must take two strings, first the name and then the path. The returned pointer leads
// into the committed document and is good only while the caller holds the lock.
const Value* LocalConfigurationImpl::FindForRead(const std::string& path, const std::string& name,
                                                 const char* missing_format) {
  if (OXEL_CHECK_FAILED(current_version_ == kInvalidVersion)) return nullptr;
  Value* value = nullptr;
  // Arrays at the path are refused here, so single elements are read with the index in the path
  // and not in the name.
  if (GetConfigObject(path, name, document_, false, true, value) != PathLookupResult::kFound) {
    log::Log(log::Severity::kFatal, missing_format, name.c_str(), path.c_str());
    return nullptr;
  }
  return value;
}

// Like the other typed getters, this one writes its output only on success, so a default set by
// the caller survives a failure.
bool LocalConfigurationImpl::GetBoolParameter(const std::string& path, const std::string& name, bool& value) {
  std::lock_guard lock(mutex_);
  const Value* found = FindForRead(path, name, "Boolean parameter '%s' does not exist at the path '%s'");
  if (!found) return false;
  if (!found->IsBool()) {
    log::Log(log::Severity::kFatal, "Parameter '%s' at '%s' is not a boolean", name.c_str(), path.c_str());
    return false;
  }
  value = found->GetBool();
  return true;
}

bool LocalConfigurationImpl::GetIntParameter(const std::string& path, const std::string& name, int64_t& value) {
  std::lock_guard lock(mutex_);
  const Value* found = FindForRead(path, name, "Integer parameter '%s' does not exist at the path '%s'");
  if (!found) return false;
  // Tests whether the number fits, not how it was written: 5 passes here and in GetUIntParameter,
  // while 9223372036854775808 (2^63) passes only there.
  if (!found->IsInt64()) {
    log::Log(log::Severity::kFatal, "Parameter '%s' at '%s' is not an integer", name.c_str(), path.c_str());
    return false;
  }
  value = found->GetInt64();
  return true;
}

bool LocalConfigurationImpl::GetUIntParameter(const std::string& path, const std::string& name, uint64_t& value) {
  std::lock_guard lock(mutex_);
  const Value* found = FindForRead(path, name, "Unsigned integer parameter '%s' does not exist at the path '%s'");
  if (!found) return false;
  // Negative numbers fail this test, so -1 is refused and not wrapped to a large value.
  if (!found->IsUint64()) {
    log::Log(log::Severity::kFatal, "Parameter '%s' at '%s' is not an unsigned integer", name.c_str(),
             path.c_str());
    return false;
  }
  value = found->GetUint64();
  return true;
}

bool LocalConfigurationImpl::GetDoubleParameter(const std::string& path, const std::string& name, double& value) {
  std::lock_guard lock(mutex_);
  const Value* found = FindForRead(path, name, "Decimal parameter '%s' does not exist at the path '%s'");
  if (!found) return false;
  // True only for a value held as a double; one held as an integer is refused, not converted.
  if (!found->IsDouble()) {
    log::Log(log::Severity::kFatal, "Parameter '%s' at '%s' is not a decimal number", name.c_str(), path.c_str());
    return false;
  }
  value = found->GetDouble();
  return true;
}

bool LocalConfigurationImpl::GetStringParameter(const std::string& path, const std::string& name,
                                                std::string& value) {
  std::lock_guard lock(mutex_);
  const Value* found = FindForRead(path, name, "String parameter '%s' does not exist at the path '%s'");
  if (!found) return false;
  if (!found->IsString()) {
    log::Log(log::Severity::kFatal, "Parameter '%s' at '%s' is not a string", name.c_str(), path.c_str());
    return false;
  }
  value.assign(found->GetString());
  return true;
}

// Arrays are allowed in the walk because the array itself is the target. The count is 0 after any
// failure, so the return value is needed to tell that from an empty array.
bool LocalConfigurationImpl::GetArraySize(const std::string& path, uint64_t& count) {
  std::lock_guard lock(mutex_);
  count = 0;
  if (OXEL_CHECK_FAILED(current_version_ == kInvalidVersion)) return false;
  Value* value = nullptr;
  const PathLookupResult result = GetConfigObject(path, std::string(), document_, true, true, value);
  if (result != PathLookupResult::kFound) {
    log::Log(log::Severity::kError, "Failed to get array size at '%s' [%s]", path.c_str(), ToReasonText(result));
    return false;
  }
  if (!value->IsArray()) {
    log::Log(log::Severity::kError, "Failed to get array size at '%s' [not array]", path.c_str());
    return false;
  }
  count = value->Size();
  return true;
}

// Opens a transaction if the caller's version is still the current one. After true, the same
// thread must end it with a successful CommitChanges or with DiscardChanges; after false, nothing
// is held.
bool LocalConfigurationImpl::BeginChanges(uint64_t expected_version) {
  mutex_.lock();
  // Other threads wait in lock() while a transaction is open, so arriving here during one means
  // the same thread is trying to nest a second.
  if (OXEL_CHECK_FAILED(transaction_in_progress_)) {
    mutex_.unlock();
    return false;
  }
  // A commit since the caller read its version has changed the number; refusing here keeps the
  // caller from overwriting values it has not seen.
  if (expected_version != current_version_) {
    mutex_.unlock();
    return false;
  }
  Document copy;
  // A deep copy with its own allocator, so edits cannot reach the committed document and either
  // one can be freed without the other.
  copy.CopyFrom(document_, copy.GetAllocator());
  working_.Swap(copy);
  transaction_in_progress_ = true;
  transaction_owner_ = std::this_thread::get_id();
  // The transaction keeps this lock until CommitChanges or DiscardChanges release it.
  return true;
}

// Empty input succeeds with a null pointer, so an empty string is recorded as null with size 0.
// The copy is needed because the caller's bytes are gone before the commit delivers them.
bool LocalConfigurationImpl::Store(const std::vector<uint8_t>& bytes, const uint8_t*& stored) {
  stored = nullptr;
  if (bytes.empty()) return true;
  uint8_t* memory = value_store_.GetBuffer(bytes.size());
  if (!memory) return false;
  std::memcpy(memory, bytes.data(), bytes.size());
  stored = memory;
  return true;
}

// Keeps the pointer as given without copying the bytes, so it must come from Store or be null with
// size 0.
void LocalConfigurationImpl::Record(const std::string& path, const std::string& name, ConfigurationValueType type,
                                    ConfigurationOperation operation, const uint8_t* value, uint64_t size) {
  changes_.push_back(ConfigurationChange{path, name, type, operation, value, size});
}

// Common path of the typed setters. All checks and the copy into the value store come before the
// first edit, so a refused call leaves both the working copy and the queue as they were.
template <typename IsKind, typename Assign, typename Make, typename Failure>
bool LocalConfigurationImpl::SetParameter(const std::string& path, const std::string& name,
                                          ConfigurationValueType type, std::vector<uint8_t> bytes,
                                          const char* wrong_kind_format, IsKind is_kind, Assign assign, Make make,
                                          Failure failure) {
  std::lock_guard lock(mutex_);
  if (OXEL_CHECK_FAILED(!transaction_in_progress_)) return false;
  Value* document_ptr = nullptr;
  // Two results let the setter go on: kFound replaces the value, kNameNotFound adds a member. With
  // an empty name the value at the path itself is replaced, for example an array element.
  const PathLookupResult result = GetConfigObject(path, name, working_, false, true, document_ptr);
  if (result != PathLookupResult::kFound && result != PathLookupResult::kNameNotFound) {
    failure(ToReasonText(result));
    return false;
  }
  if (OXEL_CHECK_FAILED(!document_ptr)) return false;
  // A setter keeps the kind of an existing value; to put a string where a boolean is fails.
  if (result == PathLookupResult::kFound && !is_kind(*document_ptr)) {
    log::Log(log::Severity::kError, wrong_kind_format, name.c_str(), path.c_str());
    return false;
  }
  // A member can only be added to an object; a name applied to any other value is not found.
  if (result == PathLookupResult::kNameNotFound && !document_ptr->IsObject()) {
    failure(ToReasonText(result));
    return false;
  }
  const uint8_t* stored = nullptr;
  if (!Store(bytes, stored)) {
    failure("no memory for the value");
    return false;
  }
  auto& allocator = working_.GetAllocator();
  if (result == PathLookupResult::kFound) {
    assign(*document_ptr, allocator);
  } else {
    // AddMember() takes over the content of the value and leaves it null. The name is copied into
    // the document's allocator because the caller's string may not live as long.
    Value value = make(allocator);
    document_ptr->AddMember(Value(name.data(), static_cast<rapidjson::SizeType>(name.size()), allocator), value,
                            allocator);
  }
  Record(path, name, type, ConfigurationOperation::kSetParameter, stored, bytes.size());
  return true;
}

// Recorded as one byte, 1 or 0, so the record does not depend on how the compiler stores a bool.
bool LocalConfigurationImpl::SetBoolParameter(const std::string& path, const std::string& name, bool value) {
  return SetParameter(
      path, name, ConfigurationValueType::kBoolValue, ValueBytes<uint8_t>(value ? 1 : 0),
      "Parameter '%s' at '%s' is not a boolean", [](const Value& v) { return v.IsBool(); },
      [value](Value& v, auto&) { v.SetBool(value); }, [value](auto&) { return Value(value); },
      [&](const char* reason) {
        log::Log(log::Severity::kError, "Failed to set boolean parameter '%s' at '%s' [value = %s, %s]",
                 name.c_str(), path.c_str(), BoolText(value), reason);
      });
}

// The existing member is tested by the number it holds now: one above the signed 64-bit range
// counts as a different kind and is not replaced.
bool LocalConfigurationImpl::SetIntParameter(const std::string& path, const std::string& name, int64_t value) {
  return SetParameter(
      path, name, ConfigurationValueType::kIntValue, ValueBytes(value), "Parameter '%s' at '%s' is not an integer",
      [](const Value& v) { return v.IsInt64(); }, [value](Value& v, auto&) { v.SetInt64(value); },
      [value](auto&) { return Value(static_cast<int64_t>(value)); },
      [&](const char* reason) {
        log::Log(log::Severity::kError, "Failed to set integer parameter '%s' at '%s' [value = %lld, %s]",
                 name.c_str(), path.c_str(), static_cast<long long>(value), reason);
      });
}

// A member that now holds -1 is refused, even though the new value would fit.
bool LocalConfigurationImpl::SetUIntParameter(const std::string& path, const std::string& name, uint64_t value) {
  return SetParameter(
      path, name, ConfigurationValueType::kUIntValue, ValueBytes(value),
      "Parameter '%s' at '%s' is not an unsigned integer", [](const Value& v) { return v.IsUint64(); },
      [value](Value& v, auto&) { v.SetUint64(value); },
      [value](auto&) { return Value(static_cast<uint64_t>(value)); },
      [&](const char* reason) {
        log::Log(log::Severity::kError, "Failed to set unsigned integer parameter '%s' at '%s' [value = %llu, %s]",
                 name.c_str(), path.c_str(), static_cast<unsigned long long>(value), reason);
      });
}

bool LocalConfigurationImpl::SetDoubleParameter(const std::string& path, const std::string& name, double value) {
  auto failure = [&](const char* reason) {
    log::Log(log::Severity::kError, "Failed to set decimal parameter '%s' at '%s' [value = %f, %s]", name.c_str(),
             path.c_str(), value, reason);
  };
  // NaN and infinity have no JSON form: stored, they would make every later write of the file fail.
  if (!std::isfinite(value)) {
    // This branch does not reach SetParameter, so it takes the lock and checks for a transaction
    // itself; a call outside a transaction is thus treated the same for any number.
    std::lock_guard lock(mutex_);
    if (OXEL_CHECK_FAILED(!transaction_in_progress_)) return false;
    failure("not a finite number");
    return false;
  }
  return SetParameter(
      path, name, ConfigurationValueType::kDoubleValue, ValueBytes(value),
      "Parameter '%s' at '%s' is not a decimal number", [](const Value& v) { return v.IsDouble(); },
      [value](Value& v, auto&) { v.SetDouble(value); }, [value](auto&) { return Value(value); }, failure);
}

// Lengths are passed explicitly, so zero characters inside the string are kept. The recorded bytes
// have no terminator, and their size is the only mark of the end.
bool LocalConfigurationImpl::SetStringParameter(const std::string& path, const std::string& name,
                                                const std::string& value) {
  return SetParameter(
      path, name, ConfigurationValueType::kStringValue, std::vector<uint8_t>(value.begin(), value.end()),
      "Parameter '%s' at '%s' is not a string", [](const Value& v) { return v.IsString(); },
      [&value](Value& v, auto& allocator) {
        v.SetString(value.data(), static_cast<rapidjson::SizeType>(value.size()), allocator);
      },
      [&value](auto& allocator) {
        return Value(value.data(), static_cast<rapidjson::SizeType>(value.size()), allocator);
      },
      [&](const char* reason) {
        log::Log(log::Severity::kError, "Failed to set string parameter '%s' at '%s' [value = '%s', %s]",
                 name.c_str(), path.c_str(), value.c_str(), reason);
      });
}

// The format must take three strings: name, path and reason. An existing member of that name is
// not looked for, and a second one would stay hidden behind the first, so callers must add a name
// only once.
bool LocalConfigurationImpl::AddContainer(const std::string& path, const std::string& name,
                                          ConfigurationValueType type, const char* failure_format) {
  std::lock_guard lock(mutex_);
  if (OXEL_CHECK_FAILED(!transaction_in_progress_)) return false;
  Value* document_ptr = nullptr;
  // The name is left out of the walk because the goal is the object that will receive the member.
  PathLookupResult result = GetConfigObject(path, std::string(), working_, false, true, document_ptr);
  // Only an object can take a member.
  if (result == PathLookupResult::kFound && !document_ptr->IsObject()) result = PathLookupResult::kPathNotFound;
  if (result != PathLookupResult::kFound) {
    log::Log(log::Severity::kError, failure_format, name.c_str(), path.c_str(), ToReasonText(result));
    return false;
  }
  if (OXEL_CHECK_FAILED(!document_ptr)) return false;
  auto& allocator = working_.GetAllocator();
  // Anything but kObjectValue makes an array, so only the two container types may be passed.
  Value value(type == ConfigurationValueType::kObjectValue ? rapidjson::kObjectType : rapidjson::kArrayType);
  document_ptr->AddMember(Value(name.data(), static_cast<rapidjson::SizeType>(name.size()), allocator), value,
                          allocator);
  // A new container is empty, so its type says everything and there are no value bytes.
  Record(path, name, type, ConfigurationOperation::kSetParameter, nullptr, 0);
  return true;
}

bool LocalConfigurationImpl::AddObject(const std::string& path, const std::string& name) {
  return AddContainer(path, name, ConfigurationValueType::kObjectValue,
                      "Failed to add object parameter '%s' at '%s' [%s]");
}

bool LocalConfigurationImpl::AddArray(const std::string& path, const std::string& name) {
  return AddContainer(path, name, ConfigurationValueType::kArrayValue,
                      "Failed to add array parameter '%s' at '%s' [%s]");
}

// Later elements move down by one. To remove elements 1 and 2, start with 2, or call twice with 1.
bool LocalConfigurationImpl::RemoveFromArray(const std::string& path, uint64_t index) {
  std::lock_guard lock(mutex_);
  if (OXEL_CHECK_FAILED(!transaction_in_progress_)) return false;
  Value* document_ptr = nullptr;
  const PathLookupResult result = GetConfigObject(path, std::string(), working_, true, true, document_ptr);
  if (result != PathLookupResult::kFound) {
    log::Log(log::Severity::kError, "Failed to remove item %" PRIu64 " from array '%s' [%s]", index, path.c_str(),
             ToReasonText(result));
    return false;
  }
  if (OXEL_CHECK_FAILED(!document_ptr)) return false;
  if (!document_ptr->IsArray()) {
    log::Log(log::Severity::kError, "Failed to remove item %" PRIu64 " from array '%s' [not array]", index,
             path.c_str());
    return false;
  }
  // Must come before the cast below: an index under Size() fits into 32 bits, while a larger one
  // could be cut to a valid position.
  if (index >= document_ptr->Size()) {
    log::Log(log::Severity::kError, "Failed to remove item %" PRIu64 " from array '%s' [out of range]", index,
             path.c_str());
    return false;
  }
  const uint8_t* stored = nullptr;
  // The index travels as four bytes, 02 00 00 00 for element 2. Storing it before the erase means
  // that a lack of memory leaves the array whole.
  if (!Store(ValueBytes(static_cast<uint32_t>(index)), stored)) {
    log::Log(log::Severity::kError, "Failed to remove item %" PRIu64 " from array '%s' [%s]", index, path.c_str(),
             "no memory for the value");
    return false;
  }
  document_ptr->Erase(document_ptr->Begin() + index);
  Record(path, std::string(), ConfigurationValueType::kArrayIndexValue, ConfigurationOperation::kRemoveFromArray,
         stored, sizeof(uint32_t));
  return true;
}

// Common path of the calls that add an element. As in SetParameter, checks and storing come before
// the edit, so a failure changes nothing.
template <typename Make, typename Failure>
bool LocalConfigurationImpl::AppendToArray(const std::string& path, ConfigurationValueType type,
                                           std::vector<uint8_t> bytes, Make make, Failure failure) {
  std::lock_guard lock(mutex_);
  if (OXEL_CHECK_FAILED(!transaction_in_progress_)) return false;
  Value* document_ptr = nullptr;
  // The array is the target itself, so it is allowed, and the name stays empty.
  const PathLookupResult result = GetConfigObject(path, std::string(), working_, true, true, document_ptr);
  if (result != PathLookupResult::kFound) {
    failure(ToReasonText(result));
    return false;
  }
  if (OXEL_CHECK_FAILED(!document_ptr)) return false;
  if (!document_ptr->IsArray()) {
    failure("not an array");
    return false;
  }
  const uint8_t* stored = nullptr;
  if (!Store(bytes, stored)) {
    failure("no memory for the value");
    return false;
  }
  auto& allocator = working_.GetAllocator();
  Value value = make(allocator);
  document_ptr->PushBack(value, allocator);
  // The record names the array but no index; whoever replays it has to append in the order of
  // delivery.
  Record(path, std::string(), type, ConfigurationOperation::kAddToArray, stored, bytes.size());
  return true;
}

// The new object is last, so its members are then set under the old size as index: after the first
// call on an empty array "Stp" the path is "Stp.0".
bool LocalConfigurationImpl::AddObjectToArray(const std::string& path) {
  return AppendToArray(
      path, ConfigurationValueType::kObjectValue, {}, [](auto&) { return Value(rapidjson::kObjectType); },
      [&](const char* reason) {
        log::Log(log::Severity::kError, "Failed to add object to array at '%s' [%s]", path.c_str(), reason);
      });
}

// Uses the same one-byte record as SetBoolParameter; the operation in the record tells the two
// apart.
bool LocalConfigurationImpl::AddBoolToArray(const std::string& path, bool value) {
  return AppendToArray(
      path, ConfigurationValueType::kBoolValue, ValueBytes<uint8_t>(value ? 1 : 0),
      [value](auto&) { return Value(value); },
      [&](const char* reason) {
        log::Log(log::Severity::kError, "Failed to add boolean parameter to array at '%s' [value = %s, %s]",
                 path.c_str(), BoolText(value), reason);
      });
}

// Elements need not share a kind: nothing compares the new value with those already in the array.
bool LocalConfigurationImpl::AddIntToArray(const std::string& path, int64_t value) {
  return AppendToArray(
      path, ConfigurationValueType::kIntValue, ValueBytes(value),
      [value](auto&) { return Value(static_cast<int64_t>(value)); },
      [&](const char* reason) {
        log::Log(log::Severity::kError, "Failed to add integer parameter to array at '%s' [value = %lld, %s]",
                 path.c_str(), static_cast<long long>(value), reason);
      });
}

bool LocalConfigurationImpl::AddUIntToArray(const std::string& path, uint64_t value) {
  return AppendToArray(
      path, ConfigurationValueType::kUIntValue, ValueBytes(value),
      [value](auto&) { return Value(static_cast<uint64_t>(value)); },
      [&](const char* reason) {
        log::Log(log::Severity::kError, "Failed to add unsigned integer parameter to array at '%s' [value = %llu, %s]",
                 path.c_str(), static_cast<unsigned long long>(value), reason);
      });
}

// Refuses non-finite numbers before AppendToArray for the same reason, and with the same lock and
// transaction check, as SetDoubleParameter.
bool LocalConfigurationImpl::AddDoubleToArray(const std::string& path, double value) {
  auto failure = [&](const char* reason) {
    log::Log(log::Severity::kError, "Failed to add decimal parameter to array at '%s' [value = %f, %s]",
             path.c_str(), value, reason);
  };
  // NaN and infinity have no JSON form: stored, they would make every later write of the file fail.
  if (!std::isfinite(value)) {
    std::lock_guard lock(mutex_);
    if (OXEL_CHECK_FAILED(!transaction_in_progress_)) return false;
    failure("not a finite number");
    return false;
  }
  return AppendToArray(path, ConfigurationValueType::kDoubleValue, ValueBytes(value),
                       [value](auto&) { return Value(value); }, failure);
}

// The characters are copied twice, into the document's allocator and into the value store, so the
// argument may be freed right after the call.
bool LocalConfigurationImpl::AddStringToArray(const std::string& path, const std::string& value) {
  return AppendToArray(
      path, ConfigurationValueType::kStringValue, std::vector<uint8_t>(value.begin(), value.end()),
      [&value](auto& allocator) {
        return Value(value.data(), static_cast<rapidjson::SizeType>(value.size()), allocator);
      },
      [&](const char* reason) {
        log::Log(log::Severity::kError, "Failed to add string parameter to array at '%s' [value = '%s', %s]",
                 path.c_str(), value.c_str(), reason);
      });
}

// The file comes first and memory second: the committed document is replaced only after the writer
// reports success, so a failed write leaves readers with the old values and version.
bool LocalConfigurationImpl::CommitChanges() {
  std::lock_guard lock(mutex_);
  if (OXEL_CHECK_FAILED(!transaction_in_progress_)) return false;
  // The whole text is made before the file is touched, so a value without a JSON form leaves the
  // file as it was. Either failure keeps the transaction open for the caller to discard.
  std::string text;
  if (!RenderPretty(working_, text)) {
    OXEL_LOG_ERROR("Accept() failed [%s]", filename_.c_str());
    return false;
  }
  if (!writer_(filename_, text)) return false;
  // The old document is now in the working copy and is freed through the swap with an empty one.
  document_.Swap(working_);
  Document empty;
  empty.SetObject();
  working_.Swap(empty);
  // From here on a BeginChanges call with the earlier version is refused.
  current_version_ = core::NewTimestampedId();
  // Cleared before the delivery so that a handler can open a transaction of its own from its
  // callback.
  transaction_in_progress_ = false;
  // Must precede the reset of the value store, because the records delivered here point into it.
  NotifySubscribers();
  // A subscriber may have opened the next transaction from its callback; its values stay.
  if (!transaction_in_progress_) value_store_.ResetBuffer();
  // If a callback opened a new transaction, the mutex is now held three times: by this
  // transaction, by this call and by the new one. Two are released here, and the last remains for
  // the new transaction.
  mutex_.unlock();  // the transaction's hold; this call's own lock goes with `lock`
  return true;
}

// Delivers the queued changes of one commit in call order, each first to the subscribers and then
// to the publisher. Runs with the lock held and after the new document is in place, so handlers
// read the new values.
void LocalConfigurationImpl::NotifySubscribers() {
  if (OXEL_CHECK_FAILED(!protocol_handler_)) {
    changes_.clear();
    return;
  }
  // A commit without recorded changes calls nobody, although it has written the file and taken a
  // new version.
  if (changes_.empty()) return;
  std::deque<ConfigurationChange> changes;
  // Emptying the member first lets a transaction opened from a callback record into a fresh queue
  // without mixing with this delivery.
  changes.swap(changes_);
  // Kept in a local because a commit from inside a callback would change the member while this
  // delivery goes on.
  const uint64_t version = current_version_;
  // Handlers may call back into the document, even subscribe another handler: deliver to the list
  // as it stood when the commit began delivering.
  const auto subscribers = subscribers_;
  bool first = true;
  while (!changes.empty()) {
    const ConfigurationChange change = std::move(changes.front());
    // Removed before the delivery so that empty() below is true exactly for the last change: three
    // changes pass false, false, true.
    changes.pop_front();
    for (const auto& [name, handler] : subscribers) {
      // Sent to each handler right before its first change, so with two handlers the second one's
      // begin comes after the first one's first update.
      if (first) handler->OnUpdatesBegin(version);
      std::string full_path;
      // For the change path "Stp.0" the names "", "Core." and "Core" give "Stp.0", "Core.Stp.0"
      // and "Core.Stp.0".
      if (name.empty()) {
        full_path = change.path;
      } else if (name.back() == '.') {
        full_path = name + change.path;
      } else {
        full_path = name + "." + change.path;
      }
      // The value pointer leads into the store that is reset after the delivery, so a handler must
      // copy the bytes it wants to keep.
      handler->OnParameterUpdate(full_path, change.name, change.value_type, change.operation, change.value,
                                 change.value_size);
    }
    first = false;
    protocol_handler_->SendConfigurationUpdates(change, version, changes.empty());
  }
  // Comes after all changes have gone out, so a handler can collect updates and apply them
  // together here.
  for (const auto& [name, handler] : subscribers) handler->OnUpdatesEnd();
}

// Harmless without a transaction, so it can be called after any outcome of CommitChanges. Another
// thread cannot cancel a running transaction with it, as it waits at the lock until that has
// ended.
void LocalConfigurationImpl::DiscardChanges() {
  std::lock_guard lock(mutex_);
  if (!transaction_in_progress_) return;
  Document empty;
  empty.SetObject();
  working_.Swap(empty);
  changes_.clear();
  // Goes together with clearing the queue, since records left behind would point into memory that
  // is handed out again.
  value_store_.ResetBuffer();
  ReleaseTransactionHold();
}

// Tells each subscriber that the remote source is gone; document, version and an open transaction
// are left alone.
void LocalConfigurationImpl::OnDisconnectedFromRemoteSource() {
  std::lock_guard lock(mutex_);
  const auto subscribers = subscribers_;  // a handler may subscribe another one from its call
  for (const auto& [name, handler] : subscribers) handler->OnDisconnectedFromRemoteSource();
}

// During a transaction this shows the uncommitted copy, unlike the getters. Only the thread that
// owns the transaction can see it, because others wait for the lock.
std::string LocalConfigurationImpl::ToJsonString() {
  std::lock_guard lock(mutex_);
  std::string text;
  if (!RenderCompact(transaction_in_progress_ ? working_ : document_, text)) {
    OXEL_LOG_ERROR("Accept() failed [%s]", filename_.c_str());
    return {};
  }
  return text;
}

LocalConfiguration::LocalConfiguration(std::string filename, std::shared_ptr<ITransportServer> transport_server,
                                       ConfigurationWriter writer)
    : impl_(std::make_unique<LocalConfigurationImpl>(std::move(filename), std::move(transport_server),
                                                     std::move(writer))) {}

// Defined here because unique_ptr needs the complete LocalConfigurationImpl to delete it.
LocalConfiguration::~LocalConfiguration() = default;

void LocalConfiguration::SubscribeForUpdates(const std::string& name,
                                             std::shared_ptr<IConfigurationUpdatesHandler> handler) {
  impl_->SubscribeForUpdates(name, std::move(handler));
}
void LocalConfiguration::AddPublicSection(const std::string& section) { impl_->AddPublicSection(section); }
bool LocalConfiguration::InitFromFile(IConfigurationValueReceiver* receiver) {
  // Passes itself as the facade that the publisher serves, so this object must stay in place as
  // long as the server is listening.
  return impl_->InitFromFile(receiver, this);
}
bool LocalConfiguration::SaveToFile(const std::string& configuration) { return impl_->SaveToFile(configuration); }
std::string LocalConfiguration::GetConfiguration(const std::string& section, uint64_t& version) {
  return impl_->GetConfiguration(section, version);
}
uint64_t LocalConfiguration::GetVersion() { return impl_->GetVersion(); }
bool LocalConfiguration::ParameterExists(const std::string& path, const std::string& name) {
  return impl_->ParameterExists(path, name);
}
bool LocalConfiguration::GetBoolParameter(const std::string& path, const std::string& name, bool& value) {
  return impl_->GetBoolParameter(path, name, value);
}
bool LocalConfiguration::GetIntParameter(const std::string& path, const std::string& name, int64_t& value) {
  return impl_->GetIntParameter(path, name, value);
}
bool LocalConfiguration::GetUIntParameter(const std::string& path, const std::string& name, uint64_t& value) {
  return impl_->GetUIntParameter(path, name, value);
}
bool LocalConfiguration::GetDoubleParameter(const std::string& path, const std::string& name, double& value) {
  return impl_->GetDoubleParameter(path, name, value);
}
bool LocalConfiguration::GetStringParameter(const std::string& path, const std::string& name, std::string& value) {
  return impl_->GetStringParameter(path, name, value);
}
bool LocalConfiguration::GetArraySize(const std::string& path, uint64_t& count) {
  return impl_->GetArraySize(path, count);
}
// On true the mutex stays locked after the return, so every path of the caller has to end the
// transaction.
bool LocalConfiguration::BeginChanges(uint64_t expected_version) { return impl_->BeginChanges(expected_version); }
bool LocalConfiguration::SetBoolParameter(const std::string& path, const std::string& name, bool value) {
  return impl_->SetBoolParameter(path, name, value);
}
bool LocalConfiguration::SetIntParameter(const std::string& path, const std::string& name, int64_t value) {
  return impl_->SetIntParameter(path, name, value);
}
bool LocalConfiguration::SetUIntParameter(const std::string& path, const std::string& name, uint64_t value) {
  return impl_->SetUIntParameter(path, name, value);
}
bool LocalConfiguration::SetDoubleParameter(const std::string& path, const std::string& name, double value) {
  return impl_->SetDoubleParameter(path, name, value);
}
bool LocalConfiguration::SetStringParameter(const std::string& path, const std::string& name,
                                            const std::string& value) {
  return impl_->SetStringParameter(path, name, value);
}
bool LocalConfiguration::AddObject(const std::string& path, const std::string& name) {
  return impl_->AddObject(path, name);
}
bool LocalConfiguration::AddArray(const std::string& path, const std::string& name) {
  return impl_->AddArray(path, name);
}
bool LocalConfiguration::RemoveFromArray(const std::string& path, uint64_t index) {
  return impl_->RemoveFromArray(path, index);
}
bool LocalConfiguration::AddObjectToArray(const std::string& path) { return impl_->AddObjectToArray(path); }
bool LocalConfiguration::AddBoolToArray(const std::string& path, bool value) {
  return impl_->AddBoolToArray(path, value);
}
bool LocalConfiguration::AddIntToArray(const std::string& path, int64_t value) {
  return impl_->AddIntToArray(path, value);
}
bool LocalConfiguration::AddUIntToArray(const std::string& path, uint64_t value) {
  return impl_->AddUIntToArray(path, value);
}
bool LocalConfiguration::AddDoubleToArray(const std::string& path, double value) {
  return impl_->AddDoubleToArray(path, value);
}
bool LocalConfiguration::AddStringToArray(const std::string& path, const std::string& value) {
  return impl_->AddStringToArray(path, value);
}
// After false from a failed write the transaction is still open and the lock still held; the
// caller can try again or call DiscardChanges.
bool LocalConfiguration::CommitChanges() { return impl_->CommitChanges(); }
void LocalConfiguration::DiscardChanges() { impl_->DiscardChanges(); }
void LocalConfiguration::OnDisconnectedFromRemoteSource() { impl_->OnDisconnectedFromRemoteSource(); }
std::string LocalConfiguration::ToJsonString() { return impl_->ToJsonString(); }

}  // namespace oxel::configuration
