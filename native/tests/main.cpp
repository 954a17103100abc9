/*
 * Runs the test areas one after another, then turns the failure count they share into a message
 * and the exit status, 1 for failure.
 */
#include <iostream>

#include "check.hpp"

int main() {
    vantelo::tests::test_strings();
    vantelo::tests::test_address();
    vantelo::tests::test_dates();
    vantelo::tests::test_stats();
    vantelo::tests::test_sequences();
    vantelo::tests::test_windows();
    vantelo::tests::test_masking();
    vantelo::tests::test_rules();
    const int failed = vantelo::tests::failures();
    std::cout << (failed ? "native tests failed\n" : "native tests passed\n");
    return failed ? 1 : 0;
}
