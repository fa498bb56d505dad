// The password scramble: how passwords of users, dial-up profiles and
// enciphered mapping links are stored in the registry and carried in
// archives. It keeps them from being read at a glance; it is no protection
// against anyone who has this program.
//
// Each byte is XORed with a mask that depends on its position, but only when
// the result stays in the byte's class: zero, control (0x01-0x1F), printable
// ASCII (0x20-0x7E), the rest (0x7F-0xFF). Otherwise the byte is kept. So:
//  - the routine is its own inverse (x and x ^ mask share a class, so the
//    second pass sees the same class, the same mask and XORs it back);
//  - a non-zero byte never becomes zero, so a scrambled text stays whole as
//    a zero-terminated REG_SZ value, and the length is unchanged;
//  - printable text stays printable (safe in .reg files and text fields).
// A byte is kept unchanged only where its XOR would leave its class: per
// position one printable value in 95, one control value in 31, and 0x7F.
//
// The mask sequence is part of the stored form: it must never change.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Scrambles clear text, or unscrambles scrambled text: the same call both ways.
std::string ScramblePassword(std::string_view text);

// The same transform in place.
void ScramblePasswordInPlace(char* data, std::size_t length);
