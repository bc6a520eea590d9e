/*
 * Checks a running process's memory against the protection its ELF file asks for. The program
 * headers give address ranges counted from the load address, and /proc/PID/maps gives the ranges
 * in force. The lowest mapping of the executable is the base that joins the two, so base and
 * mappings must come from the same process. The fault finders add it to each range and return one
 * text a fault, an empty list meaning none.
 */
#include "elf_layout.hpp"

#include "launch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <sstream>

#include <elf.h>
#include <unistd.h>

namespace {

// The program headers of an ELF file of the class (32 or 64 bits) whose
// header and segment types are given, in the tests' own byte order.
template <typename Header, typename Segment> Layout layout_of_class(const std::string& path)
{
    const std::string file = file_contents(path);
    Header header{};
    Layout layout;
    if (file.size() < sizeof header) {
        ADD_FAILURE() << path << " is no ELF file";
        return layout;
    }
    std::memcpy(&header, file.data(), sizeof header);
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        Segment segment{};
        const std::size_t offset = header.e_phoff + (i * header.e_phentsize);
        // Checked before the copy, which would otherwise read past the buffer. The ranges found so
        // far are kept, since the test has already failed.
        if (offset + sizeof segment > file.size()) {
            ADD_FAILURE() << path << ": program header " << i << " lies past the end";
            break;
        }
        std::memcpy(&segment, file.data() + offset, sizeof segment);
        // The size in memory, not in the file, so a zero-filled tail counts too.
        const std::pair range{segment.p_vaddr, segment.p_vaddr + segment.p_memsz};
        if (segment.p_type == PT_GNU_RELRO) {
            layout.relro.push_back(range);
        } else if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X) != 0) {
            layout.code.push_back(range);
        }
    }
    return layout;
}

bool overlaps(const Mapping& mapping, std::uintptr_t start, std::uintptr_t end)
{
    // Ends are exclusive: 1000-2000 and 2000-3000 touch without overlapping.
    return mapping.start < end && start < mapping.end;
}

// The mapping as /proc/PID/maps shows it, less offset, device and inode.
std::string text_of(const Mapping& mapping)
{
    std::ostringstream text;
    text << std::hex << mapping.start << "-" << mapping.end << " " << mapping.permissions << " "
         << mapping.path;
    return text.str();
}

}  // namespace

Layout layout_of(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::array<char, EI_NIDENT> ident{};
    file.read(ident.data(), ident.size());
    // A file too short to hold the class byte leaves it zero and takes the 64-bit path, whose size
    // check reports it.
    if (ident[EI_CLASS] == ELFCLASS32) {
        return layout_of_class<Elf32_Ehdr, Elf32_Phdr>(path);
    }
    return layout_of_class<Elf64_Ehdr, Elf64_Phdr>(path);
}

std::vector<Mapping> mappings_of(pid_t pid)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::vector<Mapping> mappings;
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        Mapping mapping;
        char dash = 0;
        std::string offset;
        std::string device;
        std::string inode;
        // The addresses have no 0x prefix, hence std::hex. Skipping the padding first lets getline
        // take the rest whole, so a path keeps its inner spaces; an anonymous mapping's stays
        // empty.
        fields >> std::hex >> mapping.start >> dash >> mapping.end >> mapping.permissions >>
            offset >> device >> inode >> std::ws;
        std::getline(fields, mapping.path);
        mappings.push_back(mapping);
    }
    return mappings;
}

std::uintptr_t load_address(const std::vector<Mapping>& mappings, const std::string& executable)
{
    std::uintptr_t base = 0;
    for (const auto& mapping : mappings) {
        // Zero stands for none found yet. The path must match exactly as the kernel spells it.
        if (mapping.path == executable && (base == 0 || mapping.start < base)) {
            base = mapping.start;
        }
    }
    return base;
}

std::vector<std::string> relro_faults(const Layout& layout, const std::vector<Mapping>& mappings,
                                      std::uintptr_t base)
{
    std::vector<std::string> faults;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    for (const auto& [start, end] : layout.relro) {
        // The start-up write-protects from the page where RELRO begins to
        // the last page it fills.
        const std::uintptr_t first = (base + start) / page * page;
        // Both ends round down, as a partly filled last page also holds data that must stay
        // writable. With 4096-byte pages, 13d50-14100 becomes 13000-14000, while 13d50-13f00
        // becomes empty.
        const std::uintptr_t last = (base + end) / page * page;
        if (first >= last) {
            faults.emplace_back("the RELRO segment fills no page");
        }
        for (const auto& mapping : mappings) {
            if (overlaps(mapping, first, last) && mapping.permissions[1] == 'w') {
                faults.push_back("writable RELRO: " + text_of(mapping));
            }
        }
    }
    return faults;
}

std::vector<std::string> execute_faults(const Layout& layout, const std::vector<Mapping>& mappings,
                                        const std::string& executable, std::uintptr_t base)
{
    std::vector<std::string> faults;
    for (const auto& mapping : mappings) {
        const bool executable_mapping = mapping.permissions[2] == 'x';
        const bool code =
            mapping.path == executable && std::ranges::any_of(layout.code, [&](const auto& range) {
                return overlaps(mapping, base + range.first, base + range.second);
            });
        // The first match wins, so a mapping yields at most one fault. The last test works both
        // ways: code must be executable, and the executable's other mappings must not be.
        if (executable_mapping && mapping.permissions[1] == 'w') {
            faults.push_back("writable and executable: " + text_of(mapping));
        } else if (mapping.path == "[stack]" && executable_mapping) {
            faults.push_back("executable stack: " + text_of(mapping));
        } else if (mapping.path == executable && executable_mapping != code) {
            faults.push_back((code ? "code not executable: " : "executable data: ") +
                             text_of(mapping));
        }
    }
    return faults;
}
