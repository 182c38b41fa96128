#pragma once

// The change records of a configuration transaction and the interface of those who follow them.

#include <cstdint>
#include <string>

namespace oxel::configuration {

// The version of a document that holds nothing; every loaded document has another one.
inline constexpr uint64_t kInvalidVersion = 0;

// The kind of value a change carries. The codes travel in the update packets of the remote
// configuration protocol: never renumber them.
enum class ConfigurationValueType : uint32_t {
  kBoolValue = 0,        // 1 byte, 0 or 1
  kIntValue = 1,         // 8 bytes, signed 64-bit, little-endian
  kUIntValue = 2,        // 8 bytes, unsigned 64-bit, little-endian
  kDoubleValue = 3,      // 8 bytes, IEEE 754 double, little-endian
  kStringValue = 4,      // the text's bytes, no terminator
  kObjectValue = 5,      // no bytes
  kArrayValue = 6,       // no bytes
  kArrayIndexValue = 7,  // 4 bytes, unsigned 32-bit element index, little-endian
};

// What a change did. Codes travel on the wire like the value types.
enum class ConfigurationOperation : uint32_t {
  kSetParameter = 0,     // the setters, AddObject, AddArray
  kAddToArray = 1,       // AddObjectToArray and the appends of a value
  kRemoveFromArray = 2,  // RemoveFromArray
};

// One change of an open transaction, as its caller made it. `value` points into the document's
// value store and stays valid until the transaction is committed or discarded.
struct ConfigurationChange {
  std::string path;  // the path argument of the change
  std::string name;  // the member name; empty for array operations
  ConfigurationValueType value_type = ConfigurationValueType::kBoolValue;
  ConfigurationOperation operation = ConfigurationOperation::kSetParameter;
  const uint8_t* value = nullptr;  // null when `value_size` is 0
  uint64_t value_size = 0;
};

// Follows the committed changes of one document. Every call comes on the thread that committed (or
// stored) the document, with the document's lock held: a handler may call back into the document on
// that thread but must not wait for another thread that uses it.
class IConfigurationUpdatesHandler {
 public:
  virtual ~IConfigurationUpdatesHandler() = default;
  // SaveToFile stored a whole new document with `version`.
  virtual void OnConfigurationReplaced(uint64_t version) = 0;
  // The remote source of the document went away.
  virtual void OnDisconnectedFromRemoteSource() = 0;
  // A commit with at least one change is being delivered; `version` is the commit's new version.
  virtual void OnUpdatesBegin(uint64_t version) = 0;
  // One committed change. `full_path` is the subscriber's name joined with the change's path.
  // `value` is valid only during the call.
  virtual void OnParameterUpdate(const std::string& full_path, const std::string& name,
                                 ConfigurationValueType value_type, ConfigurationOperation operation,
                                 const uint8_t* value, uint64_t value_size) = 0;
  // The last change of the commit has been delivered.
  virtual void OnUpdatesEnd() = 0;
};

}  // namespace oxel::configuration
