// Loads a configuration document from arbitrary bytes, reads values along paths made from the quoted
// words of the same input, and runs one transaction over it, so that loading, the walks, the deep
// copy and both writers all meet hostile documents. Every number loaded must be the value of its text,
// and again after the document's own file is loaded anew.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_json_numbers.h"
#include "fuzz_support.h"
#include "oxel/config_store/local_configuration.h"
#include "oxel/core/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  oxel::fuzzing::InstallFormattingLoggerManager();

  const std::string text(reinterpret_cast<const char*>(data), size);
  // Whole-file writes go nowhere: the target touches no disk.
  std::string written;
  oxel::configuration::LocalConfiguration document(
      "fuzz.json", nullptr, [&written](const std::string&, std::string_view contents) {
        written.assign(contents);
        return true;
      });
  if (!document.SaveToFile(text)) return 0;
  oxel::fuzzing::CheckStoredNumbers(document, text);
  const std::string saved = written;
  std::string rewritten;
  oxel::configuration::LocalConfiguration reloaded(
      "fuzz.json", nullptr, [&rewritten](const std::string&, std::string_view contents) {
        rewritten.assign(contents);
        return true;
      });
  if (!reloaded.SaveToFile(saved)) __builtin_trap();
  oxel::fuzzing::CheckStoredNumbers(reloaded, text);

  const std::vector<std::string> words = oxel::fuzzing::QuotedWords(text);
  std::vector<std::string> paths = {"", "0"};
  std::vector<std::string> names = {"Stp", "RemoteHost"};
  for (size_t i = 0; i < words.size(); ++i) {
    names.push_back(words[i]);
    paths.push_back(words[i]);
    if (i + 1 < words.size()) paths.push_back(words[i] + "." + words[i + 1]);
  }
  if (!words.empty()) paths.push_back(words[0] + ".0");
  if (words.size() > 1) paths.push_back(words[0] + ".0." + words[1]);

  for (size_t i = 0; i < paths.size(); ++i) {
    for (const std::string& name : {std::string(), names[i % names.size()]}) {
      bool flag = false;
      int64_t signed_value = 0;
      uint64_t unsigned_value = 0;
      double decimal = 0;
      std::string string_value;
      document.ParameterExists(paths[i], name);
      document.GetBoolParameter(paths[i], name, flag);
      document.GetIntParameter(paths[i], name, signed_value);
      document.GetUIntParameter(paths[i], name, unsigned_value);
      document.GetDoubleParameter(paths[i], name, decimal);
      document.GetStringParameter(paths[i], name, string_value);
      document.GetArraySize(paths[i], unsigned_value);
    }
  }

  if (document.BeginChanges(document.GetVersion())) {
    for (size_t i = 0; i < paths.size(); ++i) {
      const std::string& name = names[i % names.size()];
      document.SetStringParameter(paths[i], name, name);
      document.AddStringToArray(paths[i], name);
      document.RemoveFromArray(paths[i], 0);
      document.AddObject(paths[i], name);
    }
    if (!document.CommitChanges()) document.DiscardChanges();
  }
  document.ToJsonString();
  return 0;
}
