/*
 * Moves settings between a model and its configuration file by running registered load and save
 * actions against a document. Actions run in the order they were registered, and the first that
 * returns false ends the run. Init opens the file and runs the load actions at once, so they must
 * be registered before it. A failed load drops the file object, and saves and rollbacks are then
 * refused until Init opens a file again.
 */
#include "oxel/config_store/configuration_base.h"

#include <utility>

#include "oxel/config_store/configuration_file.h"
#include "oxel/config_store/local_configuration.h"
#include "oxel/core/logger.h"

namespace oxel::ecn {

ConfigurationBase::ConfigurationBase() = default;

ConfigurationBase::~ConfigurationBase() = default;

void ConfigurationBase::OnLoadConfiguration(ConfigurationAction action) {
  if (OXEL_CHECK_FAILED(!action)) return;
  load_actions_.push_back(std::move(action));
}

void ConfigurationBase::OnSaveConfiguration(ConfigurationAction action) {
  if (OXEL_CHECK_FAILED(!action)) return;
  save_actions_.push_back(std::move(action));
}

bool ConfigurationBase::Init(const std::string& configuration_filename) {
  return Init(configuration_filename, configuration::CreateFileOperations());
}

bool ConfigurationBase::Init(const std::string& configuration_filename,
                             std::shared_ptr<configuration::IFileOperations> file_operations) {
  if (OXEL_CHECK_FAILED(configuration_filename.empty())) return false;
  if (OXEL_CHECK_FAILED(configuration_file_ != nullptr)) return false;
  configuration_file_ =
      std::make_unique<configuration::ConfigurationFile>(configuration_filename, nullptr, std::move(file_operations));
  // An object kept here would make the next Init fail the check for an already open file; dropping
  // it lets the caller try again.
  if (OXEL_CHECK_FAILED(!configuration_file_->IsValid())) {
    configuration_file_.reset();
    return false;
  }
  configuration_filename_ = configuration_filename;
  if (!LoadConfiguration()) {
    OXEL_LOG_ERROR("LoadConfiguration() failed");
    return false;
  }
  return true;
}

bool ConfigurationBase::LoadConfiguration() {
  if (OXEL_CHECK_FAILED(!configuration_file_ || !configuration_file_->IsValid())) return false;
  configuration::ILocalConfiguration* configuration = configuration_file_->GetLocalConfiguration();
  for (const auto& action : load_actions_) {
    if (OXEL_CHECK_FAILED(!action)) continue;
    if (!action(*configuration)) {
      // Part of the model may hold what the failed action left: no save may write it to the file.
      configuration_file_.reset();
      return false;
    }
  }
  return true;
}

// The actions fill a new document supplied by Save, not the one last loaded. A false result makes
// Save discard that document, but the model keeps its values until the caller runs Rollback.
bool ConfigurationBase::SaveConfiguration() {
  if (OXEL_CHECK_FAILED(!configuration_file_)) return false;
  return configuration_file_->Save([this](configuration::ILocalConfiguration& configuration) {
    for (const auto& action : save_actions_) {
      if (OXEL_CHECK_FAILED(!action)) continue;
      if (!action(configuration)) return false;
    }
    return true;
  });
}

void ConfigurationBase::Rollback() {
  if (OXEL_CHECK_FAILED(!configuration_file_)) return;
  configuration_file_->Rollback();
  if (!LoadConfiguration()) {
    OXEL_LOG_ERROR("LoadConfiguration() failed");
    // A failed load action has already dropped the object; this covers a file that could not be
    // reloaded, where no action ran.
    configuration_file_.reset();
  }
}

}  // namespace oxel::ecn
