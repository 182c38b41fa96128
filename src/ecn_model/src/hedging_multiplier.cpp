/*
 * Fills a hedging multiplier key whose volumes are in extended units, whichever of the two units
 * the caller has. On false the key may be partly written and must not be used.
 */
#include "oxel/ecn_model/hedging_multiplier.h"

#include "oxel/core/logger.h"

namespace oxel::ecn {

bool MakeHedgingMultiplierConfigKey(const Symbol& symbol, uint64_t min_volume, uint64_t max_volume,
                                    uint64_t min_volume_ext, uint64_t max_volume_ext, int32_t multiplier,
                                    HedgingMultiplierConfigKey& key) {
  key.symbol = symbol;
  key.multiplier = multiplier;
  // A non-zero extended maximum selects the extended pair; the legacy volumes are then ignored.
  if (max_volume_ext != 0) {
    key.min_volume_ext = min_volume_ext;
    key.max_volume_ext = max_volume_ext;
  } else {
    if (OXEL_CHECK_FAILED(min_volume > kMaxLegacyVolume || max_volume > kMaxLegacyVolume)) return false;
    key.min_volume_ext = min_volume * kExtendedVolumePerLegacyVolume;
    key.max_volume_ext = max_volume * kExtendedVolumePerLegacyVolume;
  }
  if (OXEL_CHECK_FAILED(key.min_volume_ext > key.max_volume_ext)) return false;
  return true;
}

}  // namespace oxel::ecn
