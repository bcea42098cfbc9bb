// Placeholder until tools/gen_unicode_tables.py writes the real tables.
#include "text/unicode_properties.h"
namespace tarvo::unicode {
std::uint16_t properties(char32_t) { return 0; }
}  // namespace tarvo::unicode
