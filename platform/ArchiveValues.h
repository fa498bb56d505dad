// Archive forms of the platform's value types:
//   Currency     12 bytes: status (32-bit), high half (32-bit signed), low half (32-bit unsigned)
//   OleDateTime  12 bytes: status (32-bit), days (double)
//   Time          4 bytes: seconds since 1970 (32-bit unsigned, saturating)
// Loading goes through each type's FromParts/FromSeconds32, so a value read
// from hostile data is at worst invalid, never undefined.
#pragma once

#include "platform/Archive.h"
#include "platform/Currency.h"
#include "platform/OleDateTime.h"
#include "platform/Time.h"

namespace px {

Archive& operator<<(Archive& ar, const Currency& value);
Archive& operator>>(Archive& ar, Currency& value);
Archive& operator<<(Archive& ar, const OleDateTime& value);
Archive& operator>>(Archive& ar, OleDateTime& value);
Archive& operator<<(Archive& ar, const Time& value);
Archive& operator>>(Archive& ar, Time& value);

} // namespace px
