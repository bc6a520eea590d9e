// The greeting as textbooks write it, linked dynamically: the usual cost.
#include <iostream>

int main()
{
    std::cout << "Hello, World!" << std::endl;
}
