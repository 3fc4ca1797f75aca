#include <iostream>

#include "config/config.h"

int main() {
    config::makeWorkDirs();
    std::cout << "agent\n";
    return 0;
}
