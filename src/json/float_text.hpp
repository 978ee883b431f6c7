#pragma once
// The two decimal layouts of a finite double, both built from its shortest
// round-trip digits.

#include <string>

namespace velka::json {

// JSON text: ".0" on whole numbers, exponent form (no "+", no leading zeros)
// when the decimal point would sit more than 16 places right of the first
// digit or more than 5 places left of it: 1e16, 1.5e-7, -0.0, 0.00001.
void append_float_json(std::string& out, double value);

// Failure-message text: always positional, ".0" on whole numbers, so 2^64
// reads 18446744073709552000.0 and 1e-7 reads 0.0000001. NaN and the
// infinities read NaN, inf and -inf.
std::string float_message_text(double value);

}  // namespace velka::json
