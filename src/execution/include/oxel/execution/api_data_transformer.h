#pragma once

// The API-data transformers: every order sent to a matching engine carries eight signed 64-bit API
// data values, which start as the MT5 order's own and in which global parameters named
// "ApiData_<slot>_<kind>" overwrite single slots: "Groups" (a value per MT5 group pattern list),
// "Accounts" (a value per login), "SenderId" (the gateway's sender id) and "OriginatorOrderId" (the
// order's trade request id). "ApiData_<slot>_FromApiData" names where requests carry API data and makes
// no transformer here.
//
// Thread safety: none. One collection per worker, used on that worker's thread only.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "oxel/publish_port/order_execution.h"

namespace oxel::ecn {
class ParameterValue;
}  // namespace oxel::ecn
namespace oxel::metatrader {
class IConfiguration;
}  // namespace oxel::metatrader

namespace oxel::mt5 {

class IMt5Group;
class IMt5GatewayApi;
struct Mt5Order;
struct PendingExecution;

class IApiDataTransformer {
 public:
  virtual ~IApiDataTransformer() = default;

  // Built without error.
  virtual bool IsValid() const = 0;
  // May overwrite one of the eight values of `api_data` (`api_data_size` must be 64).
  virtual void Transform(int64_t* api_data, size_t api_data_size, const PendingExecution& pending_execution,
                         const Mt5Order& mt5_order) const = 0;
  virtual void OnMt5GroupAddedOrUpdated(const std::shared_ptr<IMt5Group>& mt5_group) = 0;
  virtual void OnMt5GroupDeleted(const std::u16string& group_name) = 0;
};

class ApiDataTransformerCollection final : public IApiDataTransformer, public IApiDataTransformerCollection {
 public:
  // A collection of a transformer for each "ApiData_" parameter of `configuration` that makes a sound
  // one (the others are logged and skipped); empty when `mt5_gateway_api` is missing or not valid.
  static std::shared_ptr<ApiDataTransformerCollection> CreateInternal(
      const metatrader::IConfiguration& configuration, std::shared_ptr<IMt5GatewayApi> mt5_gateway_api);

  ApiDataTransformerCollection(const metatrader::IConfiguration& configuration,
                               std::shared_ptr<IMt5GatewayApi> mt5_gateway_api);

  bool IsValid() const override { return is_valid_; }
  // Runs every transformer, in the order of their parameter names.
  void Transform(int64_t* api_data, size_t api_data_size, const PendingExecution& pending_execution,
                 const Mt5Order& mt5_order) const override;
  void OnMt5GroupAddedOrUpdated(const std::shared_ptr<IMt5Group>& mt5_group) override;
  void OnMt5GroupDeleted(const std::u16string& group_name) override;

  // Makes or replaces the transformer of an "ApiData_" parameter; a value that makes no sound
  // transformer keeps the one stored before.
  void OnParameterAddedOrUpdated(const std::string& parameter_name, const ecn::ParameterValue& parameter_value,
                                 const metatrader::IConfiguration& configuration) override;
  // Drops the transformer of exactly that name, if any.
  void OnParameterRemoved(const std::string& parameter_name) override;

  size_t Count() const { return api_data_transformers_.size(); }

  // The slot and kind of a parameter name; an empty kind when the parameter makes no transformer.
  static std::string ParseParameterName(const std::string& parameter_name, size_t& index);

 private:
  std::shared_ptr<IApiDataTransformer> CreateApiDataTransformer(const std::string& transformer_name, size_t index,
                                                                const ecn::ParameterValue& parameter_value,
                                                                const metatrader::IConfiguration& configuration) const;

  std::shared_ptr<IMt5GatewayApi> mt5_gateway_api_;
  std::map<std::string, std::shared_ptr<IApiDataTransformer>> api_data_transformers_;
  bool is_valid_ = false;
};

}  // namespace oxel::mt5
