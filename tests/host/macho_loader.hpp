// A loader of macOS bundles for the test host: nothing on this machine runs
// Mach-O code, so the tests map the slice of a bundle for this processor
// into their own process, bind its imports to the host's stand-ins for Pd
// and libSystem, and call into it as Pd on a Mac would. It takes what
// ld64.lld makes of the library (rebase and bind opcodes, an export trie,
// initializer pointers) and stops with a message at anything else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace macho {

// The loaded slice of a bundle. Never unloaded: Pd keeps an external to
// the end, and so does the test program.
struct Image {
    const unsigned char* header = nullptr; // the slice's Mach-O header, mapped
    std::string dylibs;                    // the libraries it links, one a line
    // The address of a symbol the bundle exports (Mach-O names,
    // "_Quillmoss_setup"); null when it exports no such name.
    void* symbol(const std::string& name) const;
    // The address of a symbol the bundle defines, exported or not, from its
    // symbol table (which keeps the names of its internal functions unless
    // the link strips them); null when it has no such name.
    void* defined(const std::string& name) const;

    std::vector<unsigned char> exports; // the export trie
    std::vector<unsigned char> symbols; // the symbol table's entries
    std::vector<unsigned char> strings; // and their names
    std::uint64_t low = 0;              // the address the slice's segments start at
    unsigned char* base = nullptr;      // where they are mapped
};

// Maps the slice for this processor of a bundle, a fat file or a thin one,
// binds it and runs its initializers. On failure, says why in error and
// returns false; what it mapped stays mapped.
bool load(const std::vector<unsigned char>& file, Image& image, std::string& error);

// The file's bytes, or an empty vector (with the reason in error).
std::vector<unsigned char> read_file(const std::string& path, std::string& error);

// What the stand-in for sysctlbyname answered the bundle, one
// "<name>=<value>" for each question, in order; "<name>: no such name"
// for a name macOS would not know either.
const std::vector<std::string>& sysctl_questions();

} // namespace macho
