#include <cassert>
#include <iostream>

#include "vantelo/strings.hpp"

namespace {
int failures = 0;
void expect(bool ok, const char* what) {
    if (!ok) {
        std::cerr << "FAILED: " << what << "\n";
        ++failures;
    }
}
}  // namespace

int main() {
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
    std::cout << (failures ? "native tests failed\n" : "native tests passed\n");
    return failures ? 1 : 0;
}
