#pragma once

// One MT5 symbol as the gateway keeps it: names and path, the matching-engine (ECN) symbol that
// feeds it, and what request checks and order execution ask of it.
//
// Units: a matching-engine quantity counts 1e-8 units of the instrument; an MT5 volume 1/10000
// contract; an MT5 extended volume 1e-8 contract; a contract is the contract size in units, whatever
// the calculation mode. Conversions cut toward zero.
//
// Thread safety: SetEcnSymbol is called by the symbol's maker before it hands the symbol on; from
// then on a symbol is read-only and may be read on any number of threads at once.

#include <cstdint>
#include <memory>
#include <string>

#include "oxel/mt5_model/mt5_request.h"
#include "oxel/mt5api/gateway_api.h"

namespace oxel::mt5 {

class IMt5Symbol {
 public:
  virtual ~IMt5Symbol() = default;

  virtual bool IsValid() const = 0;
  virtual const std::string& GetName() const = 0;
  virtual const std::u16string& GetUnicodeName() const = 0;
  virtual const std::string& GetPath() const = 0;
  virtual const std::u16string& GetUnicodePath() const = 0;
  // The ECN symbol name; empty until set.
  virtual const std::string& GetEcnSymbol() const = 0;
  // Stores any text; callers keep ECN names to 15 characters.
  virtual void SetEcnSymbol(const std::string& ecn_symbol) = 0;

  virtual int32_t GetDecimalPlaces() const = 0;
  virtual uint64_t QuantityToVolume(uint64_t quantity) const = 0;
  virtual uint64_t QuantityToVolumeExt(uint64_t quantity) const = 0;
  virtual int32_t FreezeLevel() const = 0;
  virtual int32_t StopsLevel() const = 0;
  // In MT5 extended volume.
  virtual uint64_t VolumeStep() const = 0;
  virtual double Point() const = 0;
  virtual double ContractSize() const = 0;
  virtual bool IsFillTypeSupported(Mt5FillType fill_type) const = 0;
  // `expiration_type` is a Mt5ExpirationType value; others are refused with a line.
  virtual bool IsOrderExpirationSupported(uint32_t expiration_type) const = 0;
  // Whether one of the symbol's trade sessions of that weekday holds the minute of `time` (seconds
  // since 1970), both session bounds excluded.
  virtual bool IsTradeSessionOpen(int64_t time) const = 0;
};

// The implementation over the API: keeps its own copy of the symbol configuration, made through
// `api` (not owned, must outlive the symbol) and filled from `symbol` with "Assign". A symbol that
// cannot be read stays invalid; the reasons are logged.
class Mt5Symbol final : public IMt5Symbol {
 public:
  Mt5Symbol(const mt5api::IMTConSymbol* symbol, mt5api::IMTGatewayAPI* api);
  ~Mt5Symbol() override;
  Mt5Symbol(const Mt5Symbol&) = delete;
  Mt5Symbol& operator=(const Mt5Symbol&) = delete;

  bool IsValid() const override { return valid_; }
  const std::string& GetName() const override { return symbol_name_; }
  const std::u16string& GetUnicodeName() const override { return unicode_symbol_name_; }
  const std::string& GetPath() const override { return symbol_path_; }
  const std::u16string& GetUnicodePath() const override { return unicode_symbol_path_; }
  const std::string& GetEcnSymbol() const override { return ecn_symbol_; }
  void SetEcnSymbol(const std::string& ecn_symbol) override { ecn_symbol_ = ecn_symbol; }

  int32_t GetDecimalPlaces() const override;
  uint64_t QuantityToVolume(uint64_t quantity) const override;
  uint64_t QuantityToVolumeExt(uint64_t quantity) const override;
  int32_t FreezeLevel() const override;
  int32_t StopsLevel() const override;
  uint64_t VolumeStep() const override;
  double Point() const override;
  double ContractSize() const override;
  bool IsFillTypeSupported(Mt5FillType fill_type) const override;
  bool IsOrderExpirationSupported(uint32_t expiration_type) const override;
  bool IsTradeSessionOpen(int64_t time) const override;

 private:
  mt5api::IMTConSymbol* mt5_symbol_ = nullptr;
  mt5api::IMTGatewayAPI* mt_gateway_api_ = nullptr;
  std::string symbol_name_;
  std::string symbol_path_;
  std::string ecn_symbol_;
  std::u16string unicode_symbol_name_;
  std::u16string unicode_symbol_path_;
  bool valid_ = false;
};

}  // namespace oxel::mt5
