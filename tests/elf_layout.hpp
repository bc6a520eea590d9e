// Reads what the hardening of a running greet rests on: the address ranges
// its ELF file asks for, and the mappings /proc shows the kernel gave it.
#ifndef GREET_TESTS_ELF_LAYOUT_HPP
#define GREET_TESTS_ELF_LAYOUT_HPP

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

// The address ranges (from the load address) of the RELRO segment and of
// the code, as the program headers give them.
struct Layout {
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> relro;
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> code;
};
Layout layout_of(const std::string& path);

// One line of /proc/PID/maps.
struct Mapping {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    std::string permissions;
    std::string path;
};
std::vector<Mapping> mappings_of(pid_t pid);

// The lowest address the executable is mapped at; 0 if it is not mapped.
std::uintptr_t load_address(const std::vector<Mapping>& mappings, const std::string& executable);

// A writable page where the start-up should have write-protected RELRO.
std::vector<std::string> relro_faults(const Layout& layout, const std::vector<Mapping>& mappings,
                                      std::uintptr_t base);

// Anything executable that is writable too, the stack, or of the
// executable's own mappings anything but its code.
std::vector<std::string> execute_faults(const Layout& layout, const std::vector<Mapping>& mappings,
                                        const std::string& executable, std::uintptr_t base);

#endif
