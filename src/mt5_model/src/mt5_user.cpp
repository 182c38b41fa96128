/*
 * Reads the login, group name and colour from an API user in the constructor, stopping at the
 * first one missing or empty.
 */
#include "oxel/mt5_model/mt5_user.h"

#include "oxel/core/logger.h"
#include "oxel/mt5_common/convert.h"

namespace oxel::mt5 {

Mt5User::Mt5User(const mt5api::IMTUser* user) {
  if (OXEL_CHECK_FAILED(!user)) return;
  login_ = user->Login();
  if (OXEL_CHECK_FAILED(!login_)) return;
  const char16_t* unicode_group_name = user->Group();
  if (OXEL_CHECK_FAILED(!unicode_group_name)) return;
  unicode_group_name_ = unicode_group_name;
  if (OXEL_CHECK_FAILED(unicode_group_name_.empty())) return;
  group_name_ = Convert::FromUnicodeString(unicode_group_name_);
  if (OXEL_CHECK_FAILED(group_name_.empty())) return;
  colour_ = user->Color();
  // Set last, since an early return can leave fields filled, such as login_ when the group name is
  // empty.
  valid_ = true;
}

}  // namespace oxel::mt5
