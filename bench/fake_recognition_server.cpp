// Runs the test suite's fake recognition service for the shell benchmarks: prints its base
// address, then serves (no match, at once) until standard input closes.
#include <iostream>
#include <string>

#include "fake_recognition.hpp"

int main() {
    tunvera::testing::FakeRecognition fake;
    std::cout << fake.base_url() << std::endl;
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    return 0;
}
