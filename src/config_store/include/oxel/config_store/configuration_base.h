#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace oxel::configuration {
class ILocalConfiguration;
class IConfigurationFile;
class IFileOperations;
}  // namespace oxel::configuration

namespace oxel::ecn {

// Reads a model's part from the document (load) or writes the whole part into it inside the open
// save transaction (save). True on success. An action never opens, commits or discards a
// transaction itself; a load action replaces whatever the model held for its part.
using ConfigurationAction = std::function<bool(configuration::ILocalConfiguration&)>;

// Base of every configuration model kept in a JSON configuration file. The model registers its
// load and save actions in its constructor, then calls Init once with the file's path. Every change
// of the model ends in SaveConfiguration, which rewrites the whole file through the save actions in
// registration order; Rollback brings back the file's content from before the last save and reads
// the model again.
// Thread safety: none; callers serialise every call (the actions run on the calling thread).
class ConfigurationBase {
 public:
  ConfigurationBase();
  virtual ~ConfigurationBase();
  ConfigurationBase(const ConfigurationBase&) = delete;
  ConfigurationBase& operator=(const ConfigurationBase&) = delete;

  // Append an action; an empty one is refused with a check line.
  void OnLoadConfiguration(ConfigurationAction action);
  void OnSaveConfiguration(ConfigurationAction action);

  // Opens (creating when missing) the file and runs the load actions. False leaves the model
  // without a file: saves and rollbacks then fail until the model is rebuilt.
  bool Init(const std::string& configuration_filename);
  // The same with the file operations given (tests inject failures through them).
  bool Init(const std::string& configuration_filename,
            std::shared_ptr<configuration::IFileOperations> file_operations);

  // Runs the load actions in registration order; the first failure stops them and drops the file.
  bool LoadConfiguration();
  // Rewrites the whole file from the save actions. On failure the file keeps its previous content
  // and the model still holds the values whose save failed (Rollback re-reads the file).
  bool SaveConfiguration();
  // Restores the file's content from before the last save and runs the load actions again; a failed
  // load drops the file.
  void Rollback();

  // The path given to a successful Init; empty before.
  const std::string& GetConfigurationFilename() const { return configuration_filename_; }

 private:
  std::vector<ConfigurationAction> load_actions_;
  std::vector<ConfigurationAction> save_actions_;
  std::unique_ptr<configuration::IConfigurationFile> configuration_file_;
  std::string configuration_filename_;
};

}  // namespace oxel::ecn
