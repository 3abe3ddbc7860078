// Runs the normaliser over texts for nfc_oracle_test.py, which compares the results with
// Python's unicodedata.
//
// Input on stdin, repeated: a 4-octet little-endian length and that many octets of UTF-8.
// Output on stdout, per input text: one octet quick check (0 No, 1 Maybe, 2 Yes), one octet
// isNFC, then toNFC and fromUtf8_decompose (as UTF-8), each as length and octets like the input.

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "utf8/nfc.hh"
#include "utf8/utf8.hh"

namespace {

void put_length(uint32_t n, std::string& out) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(n >> (8 * i) & 0xFF);
}

void put_text(const std::string& text, std::string& out) {
    put_length(static_cast<uint32_t>(text.size()), out);
    out += text;
}

}  // namespace

int main() {
    std::ios::sync_with_stdio(false);
    const std::string input(std::istreambuf_iterator<char>(std::cin), {});
    std::string output;
    std::size_t pos = 0;
    while (pos + 4 <= input.size()) {
        uint32_t n = 0;
        for (int i = 0; i < 4; ++i) n |= uint32_t{static_cast<uint8_t>(input[pos + i])} << (8 * i);
        pos += 4;
        if (n > input.size() - pos) {
            std::cerr << "truncated input record\n";
            return 2;
        }
        const boost::string_view text(input.data() + pos, n);
        pos += n;
        output += static_cast<char>(isNFC_quick_check(text));
        output += static_cast<char>(isNFC(text));
        put_text(toNFC(text), output);
        put_text(toUtf8(fromUtf8_decompose(text)), output);
    }
    if (pos != input.size()) {
        std::cerr << "trailing octets in input\n";
        return 2;
    }
    std::cout.write(output.data(), static_cast<std::streamsize>(output.size()));
    return std::cout.good() ? 0 : 1;
}
