#include "check.hpp"
#include "vantelo/strings.hpp"

namespace vantelo::tests {

void test_strings() {
    using vantelo::strings::zero_padded_ids;
    auto ids = zero_padded_ids(12, 3, "id-", "_x");
    expect(ids.size() == 12, "size");
    expect(ids[0] == "id-000_x", "first");
    expect(ids[11] == "id-011_x", "last");
    auto unpadded = zero_padded_ids(3, std::nullopt, "", "");
    expect(unpadded[2] == "2", "no padding");
    auto narrow = zero_padded_ids(101, 2, "", "");
    expect(narrow[100] == "100", "longer numbers are kept whole");
    expect(zero_padded_ids(0, 4, "a", "b").empty(), "empty");
}

}  // namespace vantelo::tests
