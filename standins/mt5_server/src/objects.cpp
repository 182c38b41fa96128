/*
 * Holds the ConGateway calls that move parameters and translations between its stored lists and
 * the caller's objects. Reading builds a fresh value object from the stored entry and assigns it
 * whole; adding appends an entry and fills it through the interface's getters. Each call asks the
 * failure table first, so an injected failure leaves both sides unchanged.
 */
#include "objects.h"

namespace oxel::mt5server {

mt5api::MTAPIRES ConGateway::ParameterNext(uint32_t pos, mt5api::IMTConParam* param) const {
  OXEL_STANDIN_FAIL("ParameterNext");
  // The cast gives null both for a null pointer and for another implementation of the interface,
  // so the one check below covers both.
  auto* target = dynamic_cast<ConParam*>(param);
  if (pos >= data_.params.size() || !target) return mt5api::MT_RET_ERR_PARAMS;
  const ConParam::Data& source = data_.params[pos];
  // ConParam is built from a spec and takes no Data, so the stored entry is turned back into a
  // spec first.
  ParamSpec spec{source.name.ToText(), source.type, source.int_value, source.float_value, source.text_value.ToText()};
  *target = ConParam(spec);
  return mt5api::MT_RET_OK;
}

mt5api::MTAPIRES ConGateway::ParameterAdd(const mt5api::IMTConParam* param) {
  OXEL_STANDIN_FAIL("ParameterAdd");
  if (!dynamic_cast<const ConParam*>(param)) return mt5api::MT_RET_ERR_PARAMS;
  data_.params.push_back({});
  data_.params.back().name.Set(param->Name());
  data_.params.back().type = param->Type();
  data_.params.back().int_value = param->ValueInt();
  data_.params.back().float_value = param->ValueFloat();
  data_.params.back().text_value.Set(param->Value());
  return mt5api::MT_RET_OK;
}

mt5api::MTAPIRES ConGateway::TranslateNext(uint32_t pos, mt5api::IMTConGatewayTranslate* translate) const {
  OXEL_STANDIN_FAIL("TranslateNext");
  auto* target = dynamic_cast<ConTranslate*>(translate);
  if (pos >= data_.translations.size() || !target) return mt5api::MT_RET_ERR_PARAMS;
  const ConTranslate::Data& source = data_.translations[pos];
  *target = ConTranslate(TranslateSpec{source.symbol.ToText(), source.source.ToText()});
  return mt5api::MT_RET_OK;
}

mt5api::MTAPIRES ConGateway::TranslateGet(const char16_t* symbol, mt5api::IMTConGatewayTranslate* translate) const {
  OXEL_STANDIN_FAIL("TranslateGet");
  auto* target = dynamic_cast<ConTranslate*>(translate);
  if (!symbol || !target) return mt5api::MT_RET_ERR_PARAMS;
  for (const ConTranslate::Data& source : data_.translations) {
    // An entry without a symbol is skipped, as a string view cannot be built from null. When a
    // symbol was added twice, the first in list order wins.
    if (source.symbol.Get() && std::u16string_view(source.symbol.Get()) == symbol) {
      *target = ConTranslate(TranslateSpec{source.symbol.ToText(), source.source.ToText()});
      return mt5api::MT_RET_OK;
    }
  }
  return mt5api::MT_RET_ERR_NOTFOUND;
}

mt5api::MTAPIRES ConGateway::TranslateAdd(const mt5api::IMTConGatewayTranslate* translate) {
  OXEL_STANDIN_FAIL("TranslateAdd");
  if (!dynamic_cast<const ConTranslate*>(translate)) return mt5api::MT_RET_ERR_PARAMS;
  data_.translations.push_back({});
  data_.translations.back().symbol.Set(translate->Symbol());
  data_.translations.back().source.Set(translate->Source());
  return mt5api::MT_RET_OK;
}

}  // namespace oxel::mt5server
