// A tiny check harness shared by the native test areas: one main, one function per area.
#pragma once

#include <iostream>

namespace vantelo::tests {

inline int& failures() {
    static int count = 0;
    return count;
}

inline void expect(bool ok, const char* what) {
    if (!ok) {
        std::cerr << "FAILED: " << what << "\n";
        ++failures();
    }
}

void test_strings();
void test_address();
void test_dates();
void test_stats();
void test_sequences();
void test_windows();
void test_masking();
void test_rules();

}  // namespace vantelo::tests
