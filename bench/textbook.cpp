// The greeting as textbooks write it, linked dynamically: the usual cost.
#include <iostream>

int main()
{
    // NOLINTNEXTLINE(performance-avoid-endl): its flush is part of the usual cost
    std::cout << "Hello, World!" << std::endl;
}
