// Feeds arbitrary texts to the floating leverage store: as a weekly time and a pattern list, and as a
// whole configuration document that the store loads, answers lookups from, saves into a fresh
// document and loads again. A document that loads must come back from its own save unchanged.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_json_numbers.h"
#include "fuzz_support.h"
#include "oxel/config_store/local_configuration.h"
#include "oxel/gateway_config/floating_leverage_configuration.h"

namespace {

using oxel::configuration::LocalConfiguration;
using oxel::floating_leverage::Configuration;

// A document held in memory: whole-file writes land in `written`.
std::unique_ptr<LocalConfiguration> MakeDocument(std::string& written) {
  // The writer keeps a reference to `written`, so the caller's string must outlive the returned
  // document. Each write replaces the earlier contents.
  return std::make_unique<LocalConfiguration>("fuzz.json", nullptr,
                                              [&written](const std::string&, std::string_view contents) {
                                                written.assign(contents);
                                                return true;
                                              });
}

// Copies the rules out of their pointers, so that comparing two stores compares rule contents in
// order; two separately loaded stores would never share addresses.
std::vector<oxel::floating_leverage::FloatingLeverageRule> Values(const Configuration& store) {
  std::vector<oxel::floating_leverage::FloatingLeverageRule> values;
  for (const auto& rule : store.Get()) values.push_back(*rule);
  return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  oxel::fuzzing::InstallFormattingLoggerManager();
  const std::string text(reinterpret_cast<const char*>(data), size);

  oxel::floating_leverage::WeekDay weekday{};
  uint32_t hour = 0;
  uint32_t minute = 0;
  // A refused text may leave anything in the outputs; an accepted one must give 0 to 23 hours and
  // 0 to 59 minutes, so 24:00 traps.
  if (Configuration::ParseTime(text, weekday, hour, minute) && (hour >= 24 || minute >= 60)) __builtin_trap();
  // Normalising must be idempotent: a second pass over its own result changes nothing.
  const std::string normalised = Configuration::NormalisePatterns(text);
  if (Configuration::NormalisePatterns(normalised) != normalised) __builtin_trap();

  std::string written;
  auto document = MakeDocument(written);
  if (!document->SaveToFile(text)) return 0;
  oxel::fuzzing::CheckStoredNumbers(*document, text);
  Configuration store(nullptr, nullptr, nullptr);
  if (!store.LoadConfiguration(*document)) return 0;

  // Two fixed symbols keep the lookups running when the input quotes no words; the set drops
  // repeated words.
  std::set<std::string> names = {"EURUSD", "XAUUSD"};
  for (const auto& word : oxel::fuzzing::QuotedWords(text)) {
    if (!word.empty()) names.insert(word);
  }
  store.Init(names);
  for (const auto& name : names) {
    // 14 to 20 December 2026 runs Monday to Sunday, so each name is looked up at 12:30 on every
    // weekday.
    for (uint32_t day = 14; day <= 20; ++day) store.Get(name, "demo\\a", oxel::datetime::UtcTime{2026, 12, day, 12, 30});
    for (const auto& rule : store.Get()) store.Get(name, "real", rule->name);
  }

  std::string saved;
  auto target = MakeDocument(saved);
  if (!target->SaveToFile("{}") || !target->BeginChanges(target->GetVersion())) __builtin_trap();
  // A store that loaded may still refuse to save; that ends the run without a trap, after the open
  // transaction is discarded.
  if (!store.SaveConfiguration(*target)) {
    target->DiscardChanges();
    return 0;
  }
  if (!target->CommitChanges()) __builtin_trap();
  std::string reloaded_text;
  auto reloaded_document = MakeDocument(reloaded_text);
  Configuration reloaded(nullptr, nullptr, nullptr);
  // `saved` is read only after the commit, and from here a refusal is a failure: what the store
  // wrote must load again.
  if (!reloaded_document->SaveToFile(saved) || !reloaded.LoadConfiguration(*reloaded_document)) __builtin_trap();
  if (Values(reloaded) != Values(store) || reloaded.GetSymbolGroupPatterns() != store.GetSymbolGroupPatterns()) {
    __builtin_trap();
  }
  return 0;
}
