#pragma once

// The in-memory form of a JSON configuration file: typed reads of values addressed by a dotted path
// and a member name, changes only inside a transaction that rewrites the whole file on commit.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "oxel/config_store/configuration_change.h"
#include "oxel/config_store/value_store.h"
#include "oxel/core/non_copyable.h"

namespace oxel::transport {
class IServiceProvider;
}  // namespace oxel::transport

namespace oxel::configuration {

class ILocalConfiguration;

// A server through which remote configuration sources reach a document. Nothing in the gateway gives
// a document one.
class ITransportServer {
 public:
  virtual ~ITransportServer() = default;
  virtual bool AddServiceProvider(std::shared_ptr<transport::IServiceProvider> provider) = 0;
  virtual bool StartListening() = 0;
  virtual void StopListening() = 0;
};

// What a document needs of the remote configuration protocol: its commit hands over every change,
// and a document given a transport server starts serving through it.
class IRemoteConfigurationPublisher {
 public:
  virtual ~IRemoteConfigurationPublisher() = default;
  // Appends one committed change for the publisher's own remote subscribers; `last` marks the last
  // change of the commit (the packet goes out then). True when accepted.
  virtual bool SendConfigurationUpdates(const ConfigurationChange& change, uint64_t version, bool last) = 0;
  // Joins a service provider for `facade` to `server` and makes the server listen.
  virtual bool StartServing(ITransportServer& server, ILocalConfiguration& facade) = 0;
};

// The publisher every new document creates: the document's own protocol handler. Without remote
// subscribers it accepts every change and sends nothing.
std::shared_ptr<IRemoteConfigurationPublisher> CreateRemoteConfigurationPublisher();

// Writes `contents` as the whole of the file `filename`. True only when every byte was written, and
// flushed and closed without error; a false result means the file may be incomplete. Logs
// "cannot open file '%s'" or "cannot write to file '%s'".
bool WriteConfigurationText(const std::string& filename, std::string_view contents);

// The writer through which a document stores its whole text (SaveToFile, CommitChanges). The holder
// of the file may give one that writes elsewhere first (a temporary file) and then replaces the file.
using ConfigurationWriter = std::function<bool(const std::string& filename, std::string_view contents)>;

// The result of walking a path and a name through a document.
enum class PathLookupResult : int32_t {
  kFound = 1,
  kPathNotFound = 2,
  kInvalidArrayIndex = 3,
  kNameNotFound = 4,
  kPathLeadsToArray = 5,
};
// "no errors", "path not found", ...; "unknown" for any other value.
const char* ToReasonText(PathLookupResult result);

// A configuration document.
//
// Paths: pieces separated by '.' ("" is the root; "Stp.0." equals "Stp.0"); a piece names a member of
// an object or is a decimal index into an array. The name is the member inside the object the path
// reaches; an empty name stands for the value at the path.
//
// Reads look at the committed document, never at a pending transaction. Out values are written only
// on success. Changes (Set*, Add*, RemoveFromArray) need an open transaction and go to its working
// copy; CommitChanges writes the whole working copy to the file and makes it the committed document.
//
// Thread safety: every operation may be called from any thread; one recursive lock serialises them.
// BeginChanges returns holding that lock, and only CommitChanges (when it succeeds) or DiscardChanges
// on the same thread release it: while a transaction is open, other threads wait in every operation.
class ILocalConfiguration {
 public:
  virtual ~ILocalConfiguration() = default;

  // Adds a follower of committed changes; `name` is put in front of every path it receives.
  virtual void SubscribeForUpdates(const std::string& name, std::shared_ptr<IConfigurationUpdatesHandler> handler) = 0;
  // Lets remote sources request the section `section` ("" for the whole document).
  virtual void AddPublicSection(const std::string& section) = 0;
  // Loads the file given at construction; `receiver` gets every value of the text when not null.
  virtual bool InitFromFile(IConfigurationValueReceiver* receiver) = 0;
  // Loads a whole configuration from text into an unloaded document and writes it to the file.
  virtual bool SaveToFile(const std::string& configuration) = 0;
  // The compact text of a public section and the version it belongs to; empty and 0 on failure.
  virtual std::string GetConfiguration(const std::string& section, uint64_t& version) = 0;
  // The version of the committed document; kInvalidVersion before a load.
  virtual uint64_t GetVersion() = 0;

  virtual bool ParameterExists(const std::string& path, const std::string& name) = 0;
  virtual bool GetBoolParameter(const std::string& path, const std::string& name, bool& value) = 0;
  virtual bool GetIntParameter(const std::string& path, const std::string& name, int64_t& value) = 0;
  virtual bool GetUIntParameter(const std::string& path, const std::string& name, uint64_t& value) = 0;
  virtual bool GetDoubleParameter(const std::string& path, const std::string& name, double& value) = 0;
  // Copies the string up to its first zero byte.
  virtual bool GetStringParameter(const std::string& path, const std::string& name, std::string& value) = 0;
  // Sets `count` to 0 first.
  virtual bool GetArraySize(const std::string& path, uint64_t& count) = 0;

  // Opens a transaction when `expected_version` is the current version (no message otherwise).
  virtual bool BeginChanges(uint64_t expected_version) = 0;
  // Set the member `name` of the object at `path`, appending it when missing; an existing member
  // must already hold the setter's kind. A non-finite double is refused.
  virtual bool SetBoolParameter(const std::string& path, const std::string& name, bool value) = 0;
  virtual bool SetIntParameter(const std::string& path, const std::string& name, int64_t value) = 0;
  virtual bool SetUIntParameter(const std::string& path, const std::string& name, uint64_t value) = 0;
  virtual bool SetDoubleParameter(const std::string& path, const std::string& name, double value) = 0;
  virtual bool SetStringParameter(const std::string& path, const std::string& name, const std::string& value) = 0;
  // Append a member holding an empty object or array (no check for an existing member of that name).
  virtual bool AddObject(const std::string& path, const std::string& name) = 0;
  virtual bool AddArray(const std::string& path, const std::string& name) = 0;
  // Removes one element; the later ones move down.
  virtual bool RemoveFromArray(const std::string& path, uint64_t index) = 0;
  // Append an element to the array at `path`; it is then addressed by the old element count.
  virtual bool AddObjectToArray(const std::string& path) = 0;
  virtual bool AddBoolToArray(const std::string& path, bool value) = 0;
  virtual bool AddIntToArray(const std::string& path, int64_t value) = 0;
  virtual bool AddUIntToArray(const std::string& path, uint64_t value) = 0;
  virtual bool AddDoubleToArray(const std::string& path, double value) = 0;
  virtual bool AddStringToArray(const std::string& path, const std::string& value) = 0;
  // Writes the working copy to the file, makes it the committed document with a new version and
  // delivers the changes. On failure nothing committed changes and the transaction stays open (and
  // keeps the lock): the caller discards it.
  virtual bool CommitChanges() = 0;
  // Ends an open transaction without writing; nothing without one.
  virtual void DiscardChanges() = 0;
  virtual void OnDisconnectedFromRemoteSource() = 0;

  // The compact text of the working copy while a transaction is open, else of the committed document.
  virtual std::string ToJsonString() = 0;
};

class LocalConfigurationImpl;

// The document of one configuration file. Nothing is loaded at construction: InitFromFile or
// SaveToFile load it. `writer` stores the whole text on SaveToFile and CommitChanges; when empty,
// WriteConfigurationText writes the file in place.
class LocalConfiguration final : public ILocalConfiguration, core::NonCopyable {
 public:
  explicit LocalConfiguration(std::string filename, std::shared_ptr<ITransportServer> transport_server = nullptr,
                              ConfigurationWriter writer = nullptr);
  ~LocalConfiguration() override;

  void SubscribeForUpdates(const std::string& name, std::shared_ptr<IConfigurationUpdatesHandler> handler) override;
  void AddPublicSection(const std::string& section) override;
  bool InitFromFile(IConfigurationValueReceiver* receiver) override;
  bool SaveToFile(const std::string& configuration) override;
  std::string GetConfiguration(const std::string& section, uint64_t& version) override;
  uint64_t GetVersion() override;
  bool ParameterExists(const std::string& path, const std::string& name) override;
  bool GetBoolParameter(const std::string& path, const std::string& name, bool& value) override;
  bool GetIntParameter(const std::string& path, const std::string& name, int64_t& value) override;
  bool GetUIntParameter(const std::string& path, const std::string& name, uint64_t& value) override;
  bool GetDoubleParameter(const std::string& path, const std::string& name, double& value) override;
  bool GetStringParameter(const std::string& path, const std::string& name, std::string& value) override;
  bool GetArraySize(const std::string& path, uint64_t& count) override;
  bool BeginChanges(uint64_t expected_version) override;
  bool SetBoolParameter(const std::string& path, const std::string& name, bool value) override;
  bool SetIntParameter(const std::string& path, const std::string& name, int64_t value) override;
  bool SetUIntParameter(const std::string& path, const std::string& name, uint64_t value) override;
  bool SetDoubleParameter(const std::string& path, const std::string& name, double value) override;
  bool SetStringParameter(const std::string& path, const std::string& name, const std::string& value) override;
  bool AddObject(const std::string& path, const std::string& name) override;
  bool AddArray(const std::string& path, const std::string& name) override;
  bool RemoveFromArray(const std::string& path, uint64_t index) override;
  bool AddObjectToArray(const std::string& path) override;
  bool AddBoolToArray(const std::string& path, bool value) override;
  bool AddIntToArray(const std::string& path, int64_t value) override;
  bool AddUIntToArray(const std::string& path, uint64_t value) override;
  bool AddDoubleToArray(const std::string& path, double value) override;
  bool AddStringToArray(const std::string& path, const std::string& value) override;
  bool CommitChanges() override;
  void DiscardChanges() override;
  void OnDisconnectedFromRemoteSource() override;
  std::string ToJsonString() override;

 private:
  std::unique_ptr<LocalConfigurationImpl> impl_;
};

}  // namespace oxel::configuration
