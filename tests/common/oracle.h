#pragma once
// Runs the independent implementations the tests compare the node against
// (Debian's Python modules and command-line tools) and returns what they print.

#include <string>
#include <vector>

namespace Oracle {

struct Result {
    int exit_code = -1;  // -1 when the program did not start or did not finish in time
    std::string out;
    std::string err;
};

// Runs a program with arguments, feeds it the input on standard input and
// waits at most timeout_ms for it to end.
Result run(const std::string& program, const std::vector<std::string>& args,
           const std::string& input = {}, int timeout_ms = 120000);

// Runs a Python script with Debian's interpreter (/usr/bin/python3, which has
// the nacl, msgpack and mnemonic modules), the input on standard input.
Result python(const std::string& script, const std::string& input = {},
              int timeout_ms = 120000);

// Lowercase hex of bytes, and bytes of hex text (for exchanging data with the
// oracles line by line).
std::string hex(const void* data, size_t size);
template <typename Bytes>
std::string hex(const Bytes& bytes) {
    return hex(bytes.data(), bytes.size());
}
std::vector<unsigned char> unhex(const std::string& text);

// The lines of a text, without their line ends (a last empty line dropped).
std::vector<std::string> lines(const std::string& text);

}  // namespace Oracle
